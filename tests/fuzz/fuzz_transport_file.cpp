// transport.json as the engine reads it for every delivery: a member it
// takes is the file's own JSON string, and what set_transport writes reads
// back as written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "runtime/status_files.h"

namespace {

// The member as the strict reader sees the file (a key given twice: the last).
std::optional<std::string> member_of(std::string_view text, std::string_view key) {
  auto doc = json_strict::parse(text);
  if (!doc || doc->kind != json_strict::Value::Kind::Object) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& m : doc->members)
    if (m.key == key) found = m.value.kind == json_strict::Value::Kind::String ? std::optional(m.value.string) : std::nullopt;
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = fuzz::support_dir() / "transport.json";
  fuzz::write_file(path, text);
  const std::string fallback = "\x01 fallback";
  std::string mode = transport_field("mode", fallback);
  std::string host = transport_field("host", fallback);
  for (auto [key, got] : {std::pair{"mode", &mode}, std::pair{"host", &host}}) {
    auto expected = member_of(text, key);
    FUZZ_CHECK(*got == expected.value_or(fallback));
  }

  // Written by the engine, read back: any text, made valid UTF-8.
  std::string_view other = text.substr(0, text.size() / 2);
  set_transport(other, text.substr(text.size() / 2));
  FUZZ_CHECK(transport_field("mode", fallback) == utf8::lossy(other));
  FUZZ_CHECK(transport_field("host", fallback) == utf8::lossy(text.substr(text.size() / 2)));
  return 0;
}
