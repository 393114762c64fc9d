// The Claude usage request and the mapping of its answer to a snapshot.
#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json_strict.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "sources/oauth.h"

namespace oauth {
namespace {

using nlohmann::json;

constexpr const char* kUsagePath = "/api/oauth/usage";

// Pairs a window's member name in the answer with pointers to the snapshot's percent and reset
// fields, so one loop fills every window.
struct WindowKeys {
  const char* member;
  std::optional<double> usage::UsageSnapshot::*percent;
  std::optional<std::string> usage::UsageSnapshot::*resets_at;
};

constexpr WindowKeys kWindows[] = {
    {"five_hour", &usage::UsageSnapshot::five_hour_percent, &usage::UsageSnapshot::five_hour_resets_at},
    {"seven_day", &usage::UsageSnapshot::seven_day_percent, &usage::UsageSnapshot::seven_day_resets_at},
    {"seven_day_opus", &usage::UsageSnapshot::seven_day_opus_percent, &usage::UsageSnapshot::seven_day_opus_resets_at},
    {"seven_day_sonnet", &usage::UsageSnapshot::seven_day_sonnet_percent,
     &usage::UsageSnapshot::seven_day_sonnet_resets_at},
    // The service's name for the further weekly window.
    {"seven_day_omelette", &usage::UsageSnapshot::seven_day_code_percent,
     &usage::UsageSnapshot::seven_day_code_resets_at},
};

// Returns the member under key, or null when obj is not an object or has no such key.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Returns any JSON number, integer or float, as a double; null and other types give nothing.
std::optional<double> number(const json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}


}  // namespace

// A window that is missing or not an object leaves its fields absent; the snapshot always has
// source Oauth.
usage::UsageSnapshot snapshot_from_usage_json(const json& answer) {
  usage::UsageSnapshot s;
  s.source = usage::Source::Oauth;
  for (const auto& w : kWindows) {
    const json* window = member(answer, w.member);
    if (window == nullptr || !window->is_object()) continue;
    // The first of these keys that holds a number wins; a key holding another type is passed over
    // for the next one.
    for (const char* k : {"used_percentage", "utilization", "usedPercent"}) {
      if (auto p = number(member(*window, k))) {
        s.*w.percent = *p;
        break;
      }
    }
    // A string reset is kept as it is, and a negative integer becomes decimal text (-5 gives
    // "-5"). An unsigned value that fits the signed 64-bit range is also written as decimal. A
    // larger unsigned value, a float or any other type is passed over for the next key.
    for (const char* k : {"resets_at", "reset_at", "resetsAt"}) {
      const json* r = member(*window, k);
      if (r == nullptr) continue;
      if (r->is_string()) {
        s.*w.resets_at = r->get<std::string>();
        break;
      }
      if (r->is_number_integer() && !r->is_number_unsigned()) {
        s.*w.resets_at = std::to_string(r->get<std::int64_t>());
        break;
      }
      if (r->is_number_unsigned() && r->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        s.*w.resets_at = std::to_string(r->get<std::uint64_t>());
        break;
      }
    }
  }
  if (const json* st = member(answer, "status"); st != nullptr && st->is_string()) s.status = st->get<std::string>();
  const json* extra = member(answer, "extra_usage");
  if (extra != nullptr && extra->is_object()) {
    if (const json* en = member(*extra, "is_enabled"); en != nullptr && en->is_boolean()) s.extra_enabled = en->get<bool>();
    // extra_spent is set only when monthly_limit is a number: used 2500 gives "$25.00 spent", and
    // a missing used_credits gives "$0.00 spent".
    auto limit = number(member(*extra, "monthly_limit"));
    auto used = number(member(*extra, "used_credits"));
    // utilization is taken as given; without it the share is used over limit, so 2500 of 10000
    // gives 25.0. A zero or missing limit leaves it absent.
    if (auto u = number(member(*extra, "utilization"))) s.extra_percent = *u;
    else if (limit && used && *limit > 0) s.extra_percent = *used / *limit * 100.0;
    // The credit figures are in cents.
    if (limit) s.extra_spent = fmt::format("${:.2f} spent", used.value_or(0.0) / 100.0);
  }
  return s;
}

// Transport and parse failures carry no status; a non-success answer carries its status, so
// callers can tell 401, 403 and rate limits apart.
std::expected<usage::UsageSnapshot, http::Failure> poll_usage_json(const std::string& token) {
  http::Request req;
  req.url = settings::anthropic_api_url() + kUsagePath;
  req.headers = {
      {"Authorization", fmt::format("Bearer {}", token)},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "oauth-2025-04-20"},
      {"Accept", "application/json"},
      {"User-Agent", "claude-cli/2.1.162"},
  };
  auto resp = http::perform(req);
  if (!resp) return std::unexpected(http::Failure{fmt::format("{} call: {}", kUsagePath, resp.error())});
  // A redirect, or any other answer that is not a success, is no reading.
  if (!http::is_success(resp->status))
    return std::unexpected(http::Failure{fmt::format("{} status {}", kUsagePath, resp->status), resp->status});
  auto answer = json_strict::parse_json(resp->body);
  if (!answer)
    return std::unexpected(http::Failure{fmt::format("{} parse: {}", kUsagePath, answer.error().to_string())});
  return snapshot_from_usage_json(*answer);
}

std::expected<usage::UsageSnapshot, http::Failure> poll() {
  // With no process named claude running, no credentials are read and no request is made: the
  // result is the empty snapshot, a success whose has_data is false.
  if (!proc::name_running("claude")) return usage::UsageSnapshot::empty();
  auto creds = discover_credentials();
  if (!creds) return std::unexpected(http::Failure{creds.error()});
  // The unforced refresh runs only near expiry and outside the back-off; when it returns nothing
  // the stored access token is used.
  std::string token = attempt_refresh(*creds, false).value_or(creds->access_token);
  auto first = poll_usage_json(token);
  if (first) return first;
  const std::string& e = first.error().text;
  const http::Failure expired{fmt::format(
      "Anthropic token expired and auto-refresh did not succeed \u2014 usually the refresh endpoint is briefly "
      "rate-limited; it recovers on its own (oauth/usage: {})",
      e), first.error().status};
  // On 401 or 403 there is one forced refresh and one retry. The forced refresh still respects the
  // back-off, so during a back-off this returns the expired message at once.
  if (first.error().status == 401 || first.error().status == 403) {
    auto fresh = attempt_refresh(*creds, true);
    if (!fresh) return std::unexpected(expired);
    auto second = poll_usage_json(*fresh);
    if (second) return second;
    // A rate limit right after the refresh gets its own message; any other second failure falls
    // back to the expired message, which carries the first failure's text and status.
    if (second.error().rate_limited())
      return std::unexpected(http::Failure{
          fmt::format("Anthropic usage endpoint rate-limited (429) right after a token refresh; meter will pause "
                      "before retrying ({})",
                      second.error().text),
          second.error().status});
    return std::unexpected(expired);
  }
  // All other first failures keep their status; a rate limit gets its own message.
  if (first.error().rate_limited())
    return std::unexpected(http::Failure{
        fmt::format("Anthropic usage endpoint rate-limited (429); meter will pause before retrying ({})", e),
        first.error().status});
  return std::unexpected(http::Failure{fmt::format("anthropic usage unavailable (oauth/usage: {})", e), first.error().status});
}

}  // namespace oauth
