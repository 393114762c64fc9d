// The one-shot mode's cache file: a cache it reads, written again, reads
// back equal, and its readings carry to the unit's payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/dual_once.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cache = dual_once::cache_from_json(text);
  if (!cache) return 0;
  auto again = dual_once::cache_from_json(dual_once::cache_to_json(*cache));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *cache);
  fuzz::check_reading(cache->anthropic);
  fuzz::check_reading(cache->codex);
  return 0;
}
