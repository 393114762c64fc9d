// The Codex CLI's auth.json reader; errors name the category and place
// and never quote the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "sources/codex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto auth = codex::parse_auth_from_json(text);
  if (!auth) {
    FUZZ_CHECK(auth.error().starts_with("parse codex auth: "));
    FUZZ_CHECK(auth.error().find(" at line ") != std::string::npos);
    return 0;
  }
  for (const auto* s : {&auth->access_token, &auth->account_id, &auth->api_key})
    if (*s) FUZZ_CHECK(utf8::is_valid(**s));
  return 0;
}
