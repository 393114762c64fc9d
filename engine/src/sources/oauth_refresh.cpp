// Claude token refresh: the decision, the refresh grant, the back-off and
// the write-back of the new tokens to the credential's source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "sources/oauth.h"

namespace oauth {

// Unix time in seconds before which attempt_refresh makes no token call; zero means no back-off.
// It is shared by every caller and cleared after a successful refresh.
std::atomic<std::uint64_t> REFRESH_BACKOFF_UNTIL{0};
// Count of consecutive 429 answers from the token endpoint; it sets the length of the next
// rate-limit wait and goes back to zero after a successful refresh.
std::atomic<std::uint64_t> REFRESH_429_STREAK{0};

namespace {

using nlohmann::json;

// Refresh when the token expires within this time.
constexpr std::uint64_t kRefreshAheadMs = 30 * 60 * 1000;
// Back-off in seconds after the endpoint rejects the refresh token (a 401 or an invalid_grant
// body).
constexpr std::uint64_t kRejectedBackoffS = 300;
// Back-off in seconds after transport, status, parse or content failures.
constexpr std::uint64_t kFailedBackoffS = 120;
// First rate-limit wait in seconds; it doubles with each consecutive 429 up to kRateLimitMaxS.
constexpr std::uint64_t kRateLimitBaseS = 300;
constexpr std::uint64_t kRateLimitMaxS = 3600;
constexpr const char* kUserAgent = "claude-cli/2.1.162";

// When non-null, now_ms calls this function instead of reading the system clock.
std::atomic<ClockFn> clock_fn{nullptr};

std::uint64_t system_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 so the unsigned
  // result doesn't wrap.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}


// Clamps at the top of the range instead of wrapping: max−10 plus 20 gives max, so a huge expiry
// or back-off never becomes a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Clamps products in the same way; a zero factor skips the division check.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Sets the back-off end to now in whole seconds plus the given seconds, replacing any earlier end,
// even one that is later.
void back_off(std::uint64_t seconds) { REFRESH_BACKOFF_UNTIL.store(saturating_add(now_ms() / 1000, seconds)); }

// Replaces the file's content as one step (files::replace).
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& bytes) {
  auto r = files::replace(path, bytes);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace

void set_clock(ClockFn fn) { clock_fn.store(fn); }

std::uint64_t now_ms() {
  ClockFn fn = clock_fn.load();
  return fn != nullptr ? fn() : system_now_ms();
}

std::expected<void, std::string> write_back(const FullCreds& creds, const std::string& access_token,
                                            const std::string& refresh_token, std::uint64_t expires_at_ms) {
  // Works on a copy of the whole stored document, so everything except the three token members is
  // written back unchanged.
  json doc = creds.document;
  // With a target key the tokens live in that member, otherwise in the document itself; a missing
  // member comes back null and fails the object check.
  json& target = creds.target_key ? doc[*creds.target_key] : doc;
  if (!target.is_object()) return std::unexpected(std::string("serialize creds: credential record is not an object"));
  // Each member keeps the spelling the readers took it from (the camel-case
  // key when present, else the snake-case one); a member the record lacks
  // takes the spelling of its access token. The other spelling goes, so no
  // reader meets a member twice or an outdated twin of it.
  const bool snake_record = !target.contains("accessToken") && target.contains("access_token");
  auto put = [&](const char* camel, const char* snake, json value) {
    // Example: a record holding only access_token and expires_at is snake_record, so refreshToken,
    // which it lacks, is written as refresh_token; a record holding both expiresAt and expires_at
    // keeps expiresAt and loses expires_at.
    const char* key = target.contains(camel) ? camel : target.contains(snake) || snake_record ? snake : camel;
    target.erase(key == camel ? snake : camel);
    target[key] = std::move(value);
  };
  put("accessToken", "access_token", access_token);
  put("refreshToken", "refresh_token", refresh_token);
  put("expiresAt", "expires_at", expires_at_ms);
  std::string bytes;
  try {
    // nlohmann's objects keep their keys in ascending byte order.
    bytes = doc.dump();
  } catch (const json::exception&) {
    // dump throws on strings that are not valid UTF-8; the error is returned and nothing is
    // written.
    return std::unexpected(std::string("serialize creds: text is not valid UTF-8"));
  }
  // A file source is replaced whole; any other source must be a keychain item.
  if (const auto* file = std::get_if<FileSource>(&creds.source)) {
    auto written = replace_file(file->path, bytes);
    if (!written) return std::unexpected(fmt::format("write {}: {}", file->path.string(), written.error()));
    return {};
  }
  const auto& item = std::get<KeychainSource>(creds.source);
  // A keychain write needs an account name; without one nothing is stored.
  if (!item.account) return std::unexpected(std::string("no account for keychain writeback"));
  // An item that carries its own store uses it; otherwise the process-wide keychain is used.
  keychain::Keychain& store = item.store ? *item.store : keychain::current();
  auto stored = store.write_password(item.service, *item.account, bytes);
  if (!stored) return std::unexpected(fmt::format("keychain write failed: {}", stored.error()));
  return {};
}

std::optional<std::string> attempt_refresh(const FullCreds& creds, bool force) {
  const std::uint64_t start_ms = now_ms();
  // An unknown expiry (0) is refreshed only when forced; a known one is refreshed when forced or
  // when it ends within kRefreshAheadMs. Example: with now at 1,000,000 ms, an expiry of 2,200,000
  // ms is not past 2,800,000, so the refresh goes ahead.
  if (creds.expires_at_ms == 0) {
    if (!force) return std::nullopt;
  } else if (!force && creds.expires_at_ms > saturating_add(start_ms, kRefreshAheadMs)) {
    return std::nullopt;
  }
  // The back-off applies even to a forced refresh; it compares whole seconds with the stored end.
  if (start_ms / 1000 < REFRESH_BACKOFF_UNTIL.load()) return std::nullopt;
  // Without a refresh token there is no call, and no back-off is set.
  if (!creds.refresh_token) return std::nullopt;

  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"},
      {"refresh_token", *creds.refresh_token},
      {"client_id", settings::oauth_client_id()},
  };
  std::string scope;
  // Scopes are joined by single spaces, so {"a","b"} gives "a b"; with no scopes the field is left
  // out.
  for (const auto& s : creds.scopes) scope += (scope.empty() ? "" : " ") + s;
  if (!scope.empty()) form.emplace_back("scope", scope);

  http::Request req;
  req.method = "POST";
  req.url = settings::claude_platform_url() + "/v1/oauth/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"User-Agent", kUserAgent}};
  req.body = http::form_encode(form);

  // Each ordinary failure is logged and starts the shorter back-off; the caller only sees that no
  // token came back.
  auto failed = [](const std::string& why) {
    logs::write(fmt::format("[oauth] refresh failed: {}\n", why));
    back_off(kFailedBackoffS);
    return std::nullopt;
  };

  auto resp = http::perform(req);
  if (!resp) return failed(fmt::format("refresh call: {}", resp.error()));
  if (resp->status == 429) {
    // fetch_add returns the count from before this answer, so the first 429 waits 300 s, then 600,
    // 1200 and 2400; from the fifth on, 4800 is capped to 3600. The log shows whole minutes.
    std::uint64_t streak = REFRESH_429_STREAK.fetch_add(1);
    std::uint64_t wait = std::min(kRateLimitBaseS << std::min<std::uint64_t>(streak, 4), kRateLimitMaxS);
    logs::write(fmt::format("[oauth] refresh rate-limited (429); backing off {}m so it can recover\n", wait / 60));
    back_off(wait);
    return std::nullopt;
  }
  if (resp->status >= 400) {
    // A 401, or any error status whose body mentions invalid_grant, counts as a rejected token and
    // gets the longer back-off; other error statuses get the ordinary one.
    if (resp->status == 401 || resp->body.find("invalid_grant") != std::string::npos) {
      logs::write("[oauth] refresh token rejected; Claude Code likely holds a newer one\n");
      back_off(kRejectedBackoffS);
      return std::nullopt;
    }
    return failed(fmt::format("refresh status {}", resp->status));
  }
  // A redirect, or any other answer that is not a success, carries no tokens.
  if (!http::is_success(resp->status)) return failed(fmt::format("refresh status {}", resp->status));
  auto answer = json_strict::parse_json(resp->body);
  if (!answer) return failed(fmt::format("refresh parse: {}", answer.error().to_string()));
  std::optional<std::string> access;
  std::optional<std::uint64_t> expires_in;
  if (answer->is_object()) {
    // The access token must be a non-empty string.
    if (auto it = answer->find("access_token"); it != answer->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      access = it->get<std::string>();
    if (auto it = answer->find("expires_in"); it != answer->end()) {
      // expires_in must be a positive whole number; a float, a string or 0 leaves it unset, which
      // fails the check below.
      if (it->is_number_unsigned()) expires_in = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() > 0) expires_in = static_cast<std::uint64_t>(it->get<std::int64_t>());
      if (expires_in && *expires_in == 0) expires_in.reset();
    }
  }
  if (!access || !expires_in) return failed("refresh response missing required fields");
  // If the answer has no non-empty refresh_token, the old one is kept and written back again.
  std::string new_refresh = *creds.refresh_token;
  if (auto it = answer->find("refresh_token"); it != answer->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    new_refresh = it->get<std::string>();
  // Tokens that could not be sent as they are would be stored for every
  // later poll: nothing is written back.
  if (!http::is_token_text(*access) || !http::is_token_text(new_refresh))
    return failed("refresh response token is not visible ASCII");

  // The expiry is counted from start_ms, taken before the request was sent: with expires_in 3600
  // and a start of 1,000,000 ms it is 4,600,000 ms.
  const std::uint64_t new_expiry = saturating_add(start_ms, saturating_mul(*expires_in, 1000));
  auto stored = write_back(creds, *access, new_refresh, new_expiry);
  // A failed write-back is only logged; the new access token is still returned, and the back-off
  // is still cleared.
  if (!stored) {
    logs::write(fmt::format("[oauth] refresh ok but writeback failed: {}\n", stored.error()));
  } else {
    logs::write(fmt::format("[oauth] token refreshed (rotated={}, expires_in={}s)\n",
                    new_refresh != *creds.refresh_token ? "true" : "false", *expires_in));
  }
  // A success clears both the back-off end and the 429 streak.
  REFRESH_BACKOFF_UNTIL.store(0);
  REFRESH_429_STREAK.store(0);
  return access;
}

}  // namespace oauth
