#pragma once
// The Claude usage source: credential discovery (the apps' file, the two
// keychain items, Claude Code's file), token refresh with write-back to the
// source the credential came from, and the usage request with its mapping
// to a snapshot.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "sources/usage.h"

namespace keychain {
class Keychain;
}

namespace oauth {

/// Keychain service names of the credential sources, in discovery order.
inline constexpr const char* kVolkenKeychainService = "VOLKEN Claude OAuth";
inline constexpr const char* kClaudeCodeKeychainService = "Claude Code-credentials";

/// Where a credential came from, and so where a refreshed one goes.
struct FileSource {
  std::filesystem::path path;
  bool operator==(const FileSource&) const = default;
};
struct KeychainSource {
  std::string service;
  std::optional<std::string> account;
  /// The store that served the read, and so takes the write-back (none:
  /// the process's keychain).
  std::shared_ptr<keychain::Keychain> store;
  /// The same item: service and account agree.
  bool operator==(const KeychainSource& o) const { return service == o.service && account == o.account; }
};
using CredSource = std::variant<FileSource, KeychainSource>;

/// One credential as read for one poll.
struct FullCreds {
  std::string access_token;                  ///< never empty
  std::optional<std::string> refresh_token;  ///< never empty when present
  std::uint64_t expires_at_ms = 0;           ///< milliseconds since the epoch; 0 = unknown
  std::vector<std::string> scopes;
  nlohmann::json document;                   ///< the whole document, for the write-back
  std::optional<std::string> target_key;     ///< "claudeAiOauth" when the record sat inside it
  CredSource source;
};

// ---- discovery -------------------------------------------------------------

/// home/Library/Application Support/VOLKEN/claude_oauth.json, or
/// "home directory not resolvable".
std::expected<std::filesystem::path, std::string> volken_credentials_path();

/// Runs the four sources in order; the first usable credential wins. What a
/// keychain item gave (a credential, too large, unusable, no item) is kept,
/// and its secret not fetched again, while its stamp stays the same.
std::expected<FullCreds, std::string> discover_credentials();
/// Reads one credential document (root or "claudeAiOauth" form). A token
/// that is not visible ASCII (`http::is_token_text`) makes the credential
/// unusable. The source is left as a default file source for the caller to set.
std::expected<FullCreds, std::string> parse_full(const std::string& text);
/// The expiry rules applied to the member's value (nullptr: no member).
/// Exposed for tests.
std::uint64_t expiry_from_json(const nlohmann::json* v);

/// The secret of the keychain item with this service, trimmed (from
/// `store`, or from the process's keychain).
std::expected<std::string, std::string> read_keychain_password(const std::string& service);
std::expected<std::string, std::string> read_keychain_password(keychain::Keychain& store, const std::string& service);

/// The access token of the credential the poll would use (status.json's
/// signed-in flag): the same walk and reader as `discover_credentials`,
/// without its log line. Its failure names the keychain failures too.
std::expected<std::string, std::string> read_token_from_default_path();

// ---- refresh ---------------------------------------------------------------

/// Unix seconds before which no refresh is attempted; 0 = none.
extern std::atomic<std::uint64_t> REFRESH_BACKOFF_UNTIL;
/// 429 answers of the token endpoint since the last successful refresh.
extern std::atomic<std::uint64_t> REFRESH_429_STREAK;

/// The wall clock in milliseconds since the epoch (0 before it). Tests
/// replace it; nullptr restores the system clock.
using ClockFn = std::uint64_t (*)();
void set_clock(ClockFn fn);
std::uint64_t now_ms();

/// Trades the refresh token for a new access token when the credential is
/// due (or `force`), writes the new tokens back to its source and returns
/// the new access token. Failures are logged on standard error and give
/// nothing.
std::optional<std::string> attempt_refresh(const FullCreds& creds, bool force);

/// Writes new tokens into the credential's document and stores it at its
/// source. Exposed for tests.
std::expected<void, std::string> write_back(const FullCreds& creds, const std::string& access_token,
                                            const std::string& refresh_token, std::uint64_t expires_at_ms);

// ---- usage -----------------------------------------------------------------

/// One Claude reading: the process gate, discovery, refresh, usage request,
/// one forced refresh and retry after 401/403. A failure carries the status
/// of the usage answer that decided it (429: the rate-limit texts).
std::expected<usage::UsageSnapshot, http::Failure> poll();
/// One usage request with this access token; a status of 400 or more is a
/// failure carrying that status.
std::expected<usage::UsageSnapshot, http::Failure> poll_usage_json(const std::string& token);
/// Maps the usage endpoint's answer; never fails.
usage::UsageSnapshot snapshot_from_usage_json(const nlohmann::json& answer);

}  // namespace oauth
