// The strict JSON reader against nlohmann's own parser: both take the same
// texts (save nesting past the cap, and a NUL byte, which nlohmann takes for
// the end of the text), a tree the reader gives is the value nlohmann reads,
// and that value written out reads back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_strict.h"
#include "fuzz_support.h"

namespace {

// Deepest nesting of arrays and objects in a text nlohmann accepted.
std::size_t depth_of(const nlohmann::json& j) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.push_back({&child, d + 1});
  }
  return deepest;
}

// Positions never point past the text.
void check_positions(const json_strict::Value& v, std::string_view text) {
  std::vector<const json_strict::Value*> todo{&v};
  while (!todo.empty()) {
    const json_strict::Value* x = todo.back();
    todo.pop_back();
    FUZZ_CHECK(x->end.line >= 1 && x->end.column <= text.size());
    for (const auto& item : x->items) todo.push_back(&item);
    for (const auto& m : x->members) todo.push_back(&m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json_strict::parse(text);
  auto dom = json_strict::parse_json(text);
  FUZZ_CHECK(tree.has_value() == dom.has_value());

  nlohmann::json reference = nlohmann::json::parse(text, nullptr, false);
  const bool reference_ok = !reference.is_discarded();

  if (!tree) {
    const auto& e = tree.error();
    FUZZ_CHECK(e.category != json_strict::Category::Io && e.category != json_strict::Category::Data);
    FUZZ_CHECK(e.line >= 1 && e.column <= text.size());
    FUZZ_CHECK(!e.message.empty());
    // Refused by the reader: only for nesting past the cap or a NUL byte
    // may nlohmann still take it.
    if (reference_ok)
      FUZZ_CHECK(depth_of(reference) > json_strict::kMaxDepth || text.find('\0') != std::string_view::npos);
    return 0;
  }
  // A NUL byte ends no text: nowhere in JSON may one stand unescaped.
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  FUZZ_CHECK(reference_ok);
  check_positions(*tree, text);
  FUZZ_CHECK(*dom == reference);
  FUZZ_CHECK(json_strict::to_json(*tree) == reference);

  // Written out and read again, the value is the same.
  auto again = json_strict::parse_json(reference.dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == reference);
  return 0;
}
