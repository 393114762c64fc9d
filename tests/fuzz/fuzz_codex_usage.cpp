// The Codex usage answer, read as the poll reads its body, mapped to a
// reading and carried to the unit's payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "sources/codex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = json_strict::parse(text);
  if (!answer) return 0;
  usage::UsageSnapshot s = codex::snapshot_from_wham(*answer);
  FUZZ_CHECK(s.source == usage::Source::Codex);
  fuzz::check_reading(s);
  return 0;
}
