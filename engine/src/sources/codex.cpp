#include "sources/codex.h"

#include <fmt/format.h>

#include <array>

#include "base/files.h"
#include "base/http_client.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/utf8.h"

namespace codex {
namespace {

using json_strict::Result;
using json_strict::Value;

constexpr std::int64_t kWeekSeconds = 604800;
constexpr std::int64_t kFiveHourSeconds = 18000;

struct Window {
  std::optional<double> used_percent;
  std::optional<std::int64_t> reset_at;
  std::optional<std::int64_t> limit_window_seconds;
};

struct Wham {
  std::optional<std::string> plan_type;
  std::optional<Window> primary, secondary;
};

// Reads a record whose every field may be spelled in snake case or camel
// case: `spellings` lists both per field, in pairs. Both spellings of one
// field in one object count as a duplicate.
Result<std::vector<const Value*>> read_aliased(const Value& v, std::string_view name,
                                               std::span<const std::string_view> spellings) {
  if (v.kind == Value::Kind::Array) {
    // The array form lists each field once.
    std::vector<std::string_view> firsts;
    for (std::size_t i = 0; i < spellings.size(); i += 2) firsts.push_back(spellings[i]);
    return json_strict::read_struct(v, name, firsts);
  }
  auto both = json_strict::read_struct(v, name, spellings);
  if (!both) return both;
  std::vector<const Value*> out;
  for (std::size_t i = 0; i < spellings.size(); i += 2) {
    const Value* a = (*both)[i];
    const Value* b = (*both)[i + 1];
    if (a != nullptr && b != nullptr) {
      const Value& later = a->end.line > b->end.line || (a->end.line == b->end.line && a->end.column > b->end.column) ? *a : *b;
      return std::unexpected(json_strict::data_error(later, fmt::format("duplicate field `{}`", spellings[i])));
    }
    out.push_back(a != nullptr ? a : b);
  }
  return out;
}

Result<std::optional<Window>> read_window(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<Window>{};
  static constexpr std::string_view kFields[] = {"used_percent", "usedPercent", "reset_at", "resetAt",
                                                 "limit_window_seconds", "limitWindowSeconds"};
  auto f = read_aliased(*v, "WhamWindow", kFields);
  if (!f) return std::unexpected(f.error());
  Window w;
  auto p = json_strict::opt_f64((*f)[0]);
  if (!p) return std::unexpected(p.error());
  auto r = json_strict::opt_i64((*f)[1]);
  if (!r) return std::unexpected(r.error());
  auto l = json_strict::opt_i64((*f)[2]);
  if (!l) return std::unexpected(l.error());
  w.used_percent = *p;
  w.reset_at = *r;
  w.limit_window_seconds = *l;
  return std::optional<Window>(w);
}

Result<Wham> read_wham(const Value& v) {
  static constexpr std::string_view kFields[] = {"plan_type", "planType", "rate_limit", "rateLimit"};
  auto f = read_aliased(v, "WhamResponse", kFields);
  if (!f) return std::unexpected(f.error());
  Wham w;
  auto plan = json_strict::opt_string((*f)[0]);
  if (!plan) return std::unexpected(plan.error());
  w.plan_type = *plan;
  const Value* rl = (*f)[1];
  if (rl != nullptr && !rl->is_null()) {
    static constexpr std::string_view kLimit[] = {"primary_window", "primaryWindow", "secondary_window",
                                                  "secondaryWindow"};
    auto lf = read_aliased(*rl, "WhamRateLimit", kLimit);
    if (!lf) return std::unexpected(lf.error());
    auto p = read_window((*lf)[0]);
    if (!p) return std::unexpected(p.error());
    auto s = read_window((*lf)[1]);
    if (!s) return std::unexpected(s.error());
    w.primary = *p;
    w.secondary = *s;
  }
  return w;
}

std::string parse_error_text(const json_strict::Error& e) {
  return fmt::format("parse codex auth: {} at line {}, col {}", e.category_word(), e.line, e.column);
}

}  // namespace

usage::UsageSnapshot snapshot_from_wham(const Value& answer) {
  usage::UsageSnapshot s;
  s.source = usage::Source::Codex;
  if (auto wham = read_wham(answer)) {
    const auto& p = wham->primary;
    const auto& q = wham->secondary;
    bool swap = (p && p->limit_window_seconds == kWeekSeconds) || (q && q->limit_window_seconds == kFiveHourSeconds);
    const std::optional<Window>& session = swap ? q : p;
    const std::optional<Window>& weekly = swap ? p : q;
    if (session) {
      s.five_hour_percent = session->used_percent;
      if (session->reset_at) s.five_hour_resets_at = std::to_string(*session->reset_at);
    }
    if (weekly) {
      s.seven_day_percent = weekly->used_percent;
      if (weekly->reset_at) s.seven_day_resets_at = std::to_string(*weekly->reset_at);
    }
    s.status = wham->plan_type;
  }
  // The credit figures come from the raw answer, whatever its typed reading.
  nlohmann::json raw = json_strict::to_json(answer);
  static const nlohmann::json::json_pointer kHasCredits("/credits/has_credits");
  static const nlohmann::json::json_pointer kBalance("/credits/balance");
  if (raw.contains(kHasCredits) && raw.at(kHasCredits).is_boolean()) s.extra_enabled = raw.at(kHasCredits).get<bool>();
  if (raw.contains(kBalance) && raw.at(kBalance).is_string())
    s.extra_balance = fmt::format("{} credits", raw.at(kBalance).get<std::string>());
  return s;
}

std::expected<CodexAuth, std::string> parse_auth_from_json(std::string_view text) {
  auto doc = json_strict::parse(text);
  if (!doc) return std::unexpected(parse_error_text(doc.error()));
  static constexpr std::string_view kFile[] = {"tokens", "OPENAI_API_KEY", "last_refresh"};
  static constexpr std::string_view kTokens[] = {"access_token", "refresh_token", "account_id"};
  // A text that goes into a header (or is a token) must be visible ASCII:
  // one that is not makes the file unusable, at that value.
  auto sendable = [](const Value* v, const Result<std::optional<std::string>>& text) -> Result<std::optional<std::string>> {
    if (text && *text && !http::is_token_text(**text))
      return std::unexpected(json_strict::data_error(*v, "token is not visible ASCII"));
    return text;
  };
  auto read = [&]() -> Result<CodexAuth> {
    auto f = json_strict::read_struct(*doc, "CodexAuthFile", kFile);
    if (!f) return std::unexpected(f.error());
    CodexAuth auth;
    const Value* tokens = (*f)[0];
    if (tokens != nullptr && !tokens->is_null()) {
      auto t = json_strict::read_struct(*tokens, "CodexTokens", kTokens);
      if (!t) return std::unexpected(t.error());
      auto access = sendable((*t)[0], json_strict::opt_string((*t)[0]));
      if (!access) return std::unexpected(access.error());
      auto refresh = sendable((*t)[1], json_strict::opt_string((*t)[1]));
      if (!refresh) return std::unexpected(refresh.error());
      auto account = sendable((*t)[2], json_strict::opt_string((*t)[2]));
      if (!account) return std::unexpected(account.error());
      auth.access_token = *access;
      auth.account_id = *account;
    }
    auto key = sendable((*f)[1], json_strict::opt_string((*f)[1]));
    if (!key) return std::unexpected(key.error());
    auto last = json_strict::opt_string((*f)[2]);
    if (!last) return std::unexpected(last.error());
    auth.api_key = *key;
    return auth;
  };
  auto auth = read();
  if (!auth) return std::unexpected(parse_error_text(auth.error()));
  return *auth;
}

std::expected<CodexAuth, std::string> read_auth_from_path(const std::filesystem::path& path) {
  auto read = files::read(path, files::kSmallFileMax);
  if (!read) return std::unexpected(fmt::format("read {}: {}", path.string(), read.error().text()));
  const std::string& text = *read;
  if (!utf8::is_valid(text))
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  return parse_auth_from_json(text);
}

std::expected<CodexAuth, std::string> read_auth_from_default_path() {
  if (!files::home()) return std::unexpected("home directory not resolvable");
  return read_auth_from_path(files::codex_auth_file());
}

std::expected<usage::UsageSnapshot, http::Failure> poll() {
  if (!proc::name_running("codex")) return usage::UsageSnapshot::empty();

  auto auth = read_auth_from_default_path();
  if (!auth) return std::unexpected(http::Failure{auth.error()});
  std::optional<std::string> bearer = auth->access_token ? auth->access_token : auth->api_key;
  if (!bearer) return std::unexpected(http::Failure{"no access token or API key in ~/.codex/auth.json"});

  http::Request req;
  req.method = "GET";
  req.url = settings::chatgpt_url() + "/backend-api/wham/usage";
  req.headers = {{"Authorization", fmt::format("Bearer {}", *bearer)},
                 {"User-Agent", "zentrakeep/0.4"},
                 {"Accept", "application/json"}};
  if (auth->account_id && !auth->account_id->empty()) req.headers.emplace_back("ChatGPT-Account-Id", *auth->account_id);

  auto resp = http::perform(req);
  if (!resp) return std::unexpected(http::Failure{fmt::format("codex wham call failed: {}", resp.error())});
  if (resp->status == 401 || resp->status == 403)
    return std::unexpected(http::Failure{
        fmt::format("Codex token expired or invalid (wham status {}) \u2014 run any `codex` command in a terminal to refresh",
                    resp->status),
        resp->status});
  if (resp->status == 429)
    return std::unexpected(http::Failure{"Codex usage endpoint rate-limited (429); next 60s poll will retry", 429});
  // A redirect, or any other answer that is not a success, is no reading.
  if (!http::is_success(resp->status))
    return std::unexpected(http::Failure{fmt::format("codex wham status {}", resp->status), resp->status});
  auto doc = json_strict::parse(resp->body);
  if (!doc)
    return std::unexpected(
        http::Failure{fmt::format("codex wham response not JSON: {}", doc.error().to_string()), resp->status});
  return snapshot_from_wham(*doc);
}

}  // namespace codex
