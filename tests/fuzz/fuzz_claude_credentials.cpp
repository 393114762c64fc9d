// The Claude credential reader (the apps' record or Claude Code's file,
// root or "claudeAiOauth" form; the poll and the signed-in check alike) on
// any text; and the write-back of a record it read: what it writes, it reads
// back with the new tokens.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "base/http_client.h"
#include "sources/oauth.h"

namespace {

constexpr std::uint64_t kNewExpiry = 1'767'225'600'123;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto creds = oauth::parse_full(text);
  if (!creds) return 0;
  FUZZ_CHECK(!creds->access_token.empty());
  FUZZ_CHECK(!creds->refresh_token || !creds->refresh_token->empty());
  FUZZ_CHECK(http::is_token_text(creds->access_token));
  FUZZ_CHECK(!creds->refresh_token || http::is_token_text(*creds->refresh_token));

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
  return 0;
}
