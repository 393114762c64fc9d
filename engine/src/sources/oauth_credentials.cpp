// Claude credential discovery: the four sources and the two record forms,
// one reader for the poll and for the signed-in check.
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/digits.h"
#include "base/http_client.h"
#include "base/iso8601.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "sources/oauth.h"

namespace oauth {
namespace {

using nlohmann::json;

constexpr const char* kNoHome = "home directory not resolvable";
constexpr const char* kNoToken = "accessToken not found in credentials";
constexpr const char* kNestedKey = "claudeAiOauth";
constexpr const char* kEmptyEntry = "keychain entry empty";
// Digit strings below this count as seconds, others as milliseconds.
constexpr std::uint64_t kSecondsBelow = 100'000'000'000ULL;

std::string parse_error_text(const json_strict::Error& e) {
  return fmt::format("parse credentials: {} at line {}, col {}", e.category_word(), e.line, e.column);
}

// The whole file as UTF-8 text; the error is the system's description.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto s = files::read(path, files::kSmallFileMax);
  if (!s) return std::unexpected(s.error().text());
  if (!utf8::is_valid(*s)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*s);
}

// The first key when present (whatever its value), else the alternative.
const json* pick(const json& target, const char* first, const char* alt) {
  if (!target.is_object()) return nullptr;
  if (auto it = target.find(first); it != target.end()) return &*it;
  if (auto it = target.find(alt); it != target.end()) return &*it;
  return nullptr;
}

std::optional<std::string> non_empty_string(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

// A token member: its text when it is a non-empty string (else none), or
// the failure of a text that cannot be sent.
std::expected<std::optional<std::string>, std::string> token_member(const json* v, const char* name) {
  auto t = non_empty_string(v);
  if (t && !http::is_token_text(*t))
    return std::unexpected(fmt::format("{} in credentials is not visible ASCII", name));
  return t;
}

// What a keychain item gave, with the stamp it had then: while an item keeps
// its stamp, its secret is not fetched again (the signed-in check runs at
// every wait step). Failures that say nothing of the item (the store not
// answering, a tool that failed) are not kept; a store that finds no item
// stamps that too.
struct Seen {
  std::string stamp;
  std::expected<FullCreds, std::string> outcome;
  std::optional<std::string> account;
};
std::mutex seen_mu;
std::map<std::string, Seen> seen;

std::expected<FullCreds, std::string> with_source(std::expected<FullCreds, std::string> outcome,
                                                  const std::string& service, std::optional<std::string> account,
                                                  const std::shared_ptr<keychain::Keychain>& store) {
  if (outcome) outcome->source = KeychainSource{service, std::move(account), store};
  return outcome;
}

// One keychain source: the credential in the item of `service`, with its
// source set, or why there is none.
std::expected<FullCreds, std::string> read_keychain_item(const std::shared_ptr<keychain::Keychain>& store,
                                                         const std::string& service) {
  std::optional<std::string> stamp = store->stamp(service);
  if (stamp) {
    std::lock_guard lock(seen_mu);
    if (auto it = seen.find(service); it != seen.end() && it->second.stamp == *stamp)
      return with_source(it->second.outcome, service, it->second.account, store);
  }
  auto keep = [&](std::expected<FullCreds, std::string> outcome, std::optional<std::string> account) {
    std::lock_guard lock(seen_mu);
    if (stamp) seen[service] = Seen{*stamp, outcome, account};
    else seen.erase(service);
    return with_source(std::move(outcome), service, std::move(account), store);
  };
  auto secret = read_keychain_password(*store, service);
  if (!secret) {
    const bool of_the_item = secret.error() == keychain::kTooLarge || secret.error() == kEmptyEntry ||
                             (stamp && stamp->empty());
    if (of_the_item) return keep(std::unexpected(secret.error()), std::nullopt);
    std::lock_guard lock(seen_mu);
    seen.erase(service);
    return std::unexpected(secret.error());
  }
  auto account = store->read_account(service);
  return keep(parse_full(*secret), std::move(account));
}

// What the walk over the sources noted on its way.
struct Walk {
  std::optional<std::string> unreadable_app_file;  ///< the app file's parse failure
  std::vector<std::string> keychain_failures;     ///< "service: error", in order
};

// The four sources in order; the first usable credential wins.
std::expected<FullCreds, std::string> walk_sources(Walk& walk) {
  auto app_path = volken_credentials_path();
  if (!app_path) return std::unexpected(app_path.error());
  if (auto text = read_utf8_file(*app_path)) {
    auto creds = parse_full(*text);
    if (creds) {
      creds->source = FileSource{*app_path};
      return creds;
    }
    walk.unreadable_app_file = creds.error();
  }

  for (const char* service : {kVolkenKeychainService, kClaudeCodeKeychainService}) {
    // The item is read from one store, and goes back there.
    auto creds = read_keychain_item(keychain::read_store(), service);
    if (creds) return creds;
    walk.keychain_failures.push_back(fmt::format("{}: {}", service, creds.error()));
  }

  if (!files::home()) return std::unexpected(std::string(kNoHome));
  auto path = files::claude_code_credentials_file();
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  auto creds = parse_full(*text);
  if (!creds) return std::unexpected(creds.error());
  creds->source = FileSource{path};
  return creds;
}

}  // namespace

std::expected<std::filesystem::path, std::string> volken_credentials_path() {
  if (!files::home()) return std::unexpected(std::string(kNoHome));
  return files::claude_credentials_file();
}

std::uint64_t expiry_from_json(const json* v) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_string()) {
    std::string s = text::trim(v->get_ref<const std::string&>());
    if (auto n = digits::unsigned_integer(s)) return *n < kSecondsBelow ? *n * 1000 : *n;
    // An RFC 3339 date-time; an instant before the epoch counts as unknown.
    auto at = iso8601::parse_instant(s, iso8601::Separator::TOrSpace);
    if (!at || at->seconds < 0) return 0;
    auto ms = iso8601::to_unix_millis(*at);
    return ms ? static_cast<std::uint64_t>(*ms) : 0;
  }
  return 0;
}

std::expected<FullCreds, std::string> parse_full(const std::string& text) {
  auto doc = json_strict::parse_json(text);
  if (!doc) return std::unexpected(parse_error_text(doc.error()));
  FullCreds c;
  c.document = std::move(*doc);
  const json* target = &c.document;
  if (c.document.is_object()) {
    if (auto it = c.document.find(kNestedKey); it != c.document.end()) {
      target = &*it;
      c.target_key = kNestedKey;
    }
  }
  auto access = token_member(pick(*target, "accessToken", "access_token"), "accessToken");
  if (!access) return std::unexpected(access.error());
  if (!*access) return std::unexpected(std::string(kNoToken));
  auto refresh = token_member(pick(*target, "refreshToken", "refresh_token"), "refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  c.access_token = std::move(**access);
  c.refresh_token = std::move(*refresh);
  c.expires_at_ms = expiry_from_json(pick(*target, "expiresAt", "expires_at"));
  const json* scopes = target->is_object() && target->contains("scopes") ? &(*target)["scopes"] : nullptr;
  if (scopes != nullptr && scopes->is_array()) {
    for (const auto& s : *scopes) {
      if (!s.is_string()) continue;
      std::string t = text::trim(s.get_ref<const std::string&>());
      if (!t.empty()) c.scopes.push_back(std::move(t));
    }
  } else if (target->is_object() && target->contains("scope") && (*target)["scope"].is_string()) {
    std::istringstream words((*target)["scope"].get<std::string>());
    for (std::string w; words >> w;) c.scopes.push_back(w);
  }
  return c;
}

std::expected<std::string, std::string> read_keychain_password(const std::string& service) {
  return read_keychain_password(keychain::current(), service);
}

std::expected<std::string, std::string> read_keychain_password(keychain::Keychain& store, const std::string& service) {
  auto raw = store.read_password(service);
  if (!raw) return std::unexpected(raw.error());
  std::string secret = text::trim(*raw);
  if (secret.empty()) return std::unexpected(std::string(kEmptyEntry));
  return secret;
}

std::expected<FullCreds, std::string> discover_credentials() {
  Walk walk;
  auto creds = walk_sources(walk);
  if (walk.unreadable_app_file) {
    auto path = volken_credentials_path();
    logs::line(fmt::format("[oauth] ignoring unreadable VOLKEN Claude credentials at {}: {}",
                           path ? path->string() : std::string(), *walk.unreadable_app_file));
  }
  return creds;
}

std::expected<std::string, std::string> read_token_from_default_path() {
  Walk walk;
  auto creds = walk_sources(walk);
  if (creds) return std::move(creds->access_token);
  if (creds.error() == kNoHome) return std::unexpected(creds.error());
  return std::unexpected(fmt::format("no Claude Code credentials found (keychain: {}; file: {})",
                                     fmt::join(walk.keychain_failures, "; "), creds.error()));
}

}  // namespace oauth
