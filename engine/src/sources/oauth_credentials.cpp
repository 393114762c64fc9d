// Claude credential discovery: the four sources, the two record forms and
// the light signed-in check.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "base/digits.h"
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

// The token of a CredsFile or NestedToken record: "accessToken" (or its
// snake-case spelling, which counts as the same member) as an optional text.
json_strict::Result<std::optional<std::string>> read_token_member(const json_strict::Value& v, std::string_view name,
                                                                   const json_strict::Value** nested) {
  static constexpr std::string_view kObjectFields[] = {"accessToken", "access_token", "claudeAiOauth"};
  static constexpr std::string_view kArrayFields[] = {"accessToken", "claudeAiOauth"};
  const bool with_nested = nested != nullptr;
  std::span<const std::string_view> fields;
  if (v.kind == json_strict::Value::Kind::Array)
    fields = std::span(kArrayFields, with_nested ? 2 : 1);
  else
    fields = std::span(kObjectFields, with_nested ? 3 : 2);
  auto got = json_strict::read_struct(v, name, fields);
  if (!got) return std::unexpected(got.error());
  const json_strict::Value* token = (*got)[0];
  if (v.kind != json_strict::Value::Kind::Array) {
    const json_strict::Value* alt = (*got)[1];
    if (token != nullptr && alt != nullptr) return std::unexpected(json_strict::data_error(*alt, "duplicate field `accessToken`"));
    if (token == nullptr) token = alt;
    if (with_nested) *nested = (*got)[2];
  } else if (with_nested) {
    *nested = (*got)[1];
  }
  return json_strict::opt_string(token);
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
  auto access = non_empty_string(pick(*target, "accessToken", "access_token"));
  if (!access) return std::unexpected(std::string(kNoToken));
  c.access_token = *access;
  c.refresh_token = non_empty_string(pick(*target, "refreshToken", "refresh_token"));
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
  if (secret.empty()) return std::unexpected(std::string("keychain entry empty"));
  return secret;
}

std::expected<FullCreds, std::string> discover_credentials() {
  auto app_path = volken_credentials_path();
  if (!app_path) return std::unexpected(app_path.error());
  if (auto text = read_utf8_file(*app_path)) {
    auto creds = parse_full(*text);
    if (creds) {
      creds->source = FileSource{*app_path};
      return creds;
    }
    logs::line(fmt::format("[oauth] ignoring unreadable VOLKEN Claude credentials at {}: {}", app_path->string(),
                           creds.error()));
  }

  for (const char* service : {kVolkenKeychainService, kClaudeCodeKeychainService}) {
    // The item is read from one store, and goes back there.
    std::shared_ptr<keychain::Keychain> store = keychain::read_store();
    auto secret = read_keychain_password(*store, service);
    if (!secret) continue;
    auto account = store->read_account(service);
    auto creds = parse_full(*secret);
    if (!creds) continue;
    creds->source = KeychainSource{service, account, std::move(store)};
    return creds;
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

std::expected<std::string, std::string> parse_token_from_json(const std::string& text) {
  auto doc = json_strict::parse(text);
  if (!doc) return std::unexpected(parse_error_text(doc.error()));
  const json_strict::Value* nested = nullptr;
  auto root = read_token_member(*doc, "CredsFile", &nested);
  if (!root) return std::unexpected(parse_error_text(root.error()));
  std::optional<std::string> inner;
  if (nested != nullptr && !nested->is_null()) {
    auto got = read_token_member(*nested, "NestedToken", nullptr);
    if (!got) return std::unexpected(parse_error_text(got.error()));
    inner = *got;
  }
  if (*root) return **root;
  if (inner) return *inner;
  return std::unexpected(std::string(kNoToken));
}

std::expected<std::string, std::string> read_token_from_path(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  return parse_token_from_json(*text);
}

std::expected<std::string, std::string> read_token_from_default_path() {
  if (auto app = volken_credentials_path()) {
    if (auto token = read_token_from_path(*app)) return token;
  }
  std::vector<std::string> keychain_errors;
  for (const char* service : {kVolkenKeychainService, kClaudeCodeKeychainService}) {
    auto secret = read_keychain_password(service);
    auto token = secret ? parse_token_from_json(*secret) : std::expected<std::string, std::string>(std::unexpected(secret.error()));
    if (token) return token;
    keychain_errors.push_back(fmt::format("{}: {}", service, token.error()));
  }
  if (!files::home()) return std::unexpected(std::string(kNoHome));
  auto file = read_token_from_path(files::claude_code_credentials_file());
  if (file) return file;
  return std::unexpected(fmt::format("no Claude Code credentials found (keychain: {}; file: {})",
                                     fmt::join(keychain_errors, "; "), file.error()));
}

}  // namespace oauth
