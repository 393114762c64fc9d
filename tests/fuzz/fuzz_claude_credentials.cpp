// Both Claude credential readers (the poll's full reading of the apps'
// record or Claude Code's file, root or "claudeAiOauth" form, and the
// signed-in check) on any text; and the write-back of a record the poll
// read: what it writes, both readers read back with the new tokens.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "sources/oauth.h"

namespace {

constexpr std::uint64_t kNewExpiry = 1'767'225'600'123;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)oauth::parse_token_from_json(text);
  auto creds = oauth::parse_full(text);
  if (!creds) return 0;
  FUZZ_CHECK(!creds->access_token.empty());
  FUZZ_CHECK(!creds->refresh_token || !creds->refresh_token->empty());

  const auto path = fuzz::home() / "claude_oauth.json";
  creds->source = oauth::FileSource{path};
  auto stored = oauth::write_back(*creds, "new-access", "new-refresh", kNewExpiry);
  FUZZ_CHECK(stored.has_value());

  const std::string written = fuzz::read_file(path);
  auto back = oauth::parse_full(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->access_token == "new-access");
  FUZZ_CHECK(back->refresh_token == "new-refresh");
  FUZZ_CHECK(back->expires_at_ms == kNewExpiry);
  FUZZ_CHECK(back->target_key == creds->target_key);
  FUZZ_CHECK(back->scopes == creds->scopes);
  // The signed-in check finds a token in what was written: the new one,
  // unless the record sits inside "claudeAiOauth" beside a token of the root.
  auto signed_in = oauth::parse_token_from_json(written);
  FUZZ_CHECK(signed_in.has_value());
  if (!creds->target_key) FUZZ_CHECK(*signed_in == "new-access");
  return 0;
}
