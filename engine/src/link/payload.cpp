/*
 * Turns a Claude reading and a Codex reading into the unit's fixed record. Each snapshot is
 * reduced to a quad of windows and an extra-usage part: percents are clamped to whole numbers,
 * reset times become minutes from a single `now`, and texts are cut to their byte limits.
 * from_dual_snapshot copies both providers into the record's short fields, and to_json_value then
 * to_bytes serialise it in a fixed key order.
 */
#include "link/payload.h"

#include <cmath>
#include <limits>

#include "base/digits.h"
#include "base/iso8601.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace payload {
namespace {

// On overflow the result saturates. Subtracting a negative can only overflow upward, giving max;
// otherwise it gives min. For example, max minus -1 gives max.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// A missing or unreadable reset time reads as 0, the same value as a reset already past.
std::uint64_t reset_minutes(const std::optional<std::string>& text, std::int64_t now) {
  if (!text) return 0;
  return resets_at_to_minutes(*text, now).value_or(0);
}

std::string status_text(const std::optional<std::string>& s) {
  if (!s) return "unknown";
  // Status is cut to kStatusMaxBytes by utf8::truncate; a missing status reads "unknown".
  return utf8::truncate(*s, kStatusMaxBytes);
}

std::string extra_text(const std::optional<std::string>& s) {
  if (!s) return "";
  return utf8::truncate(*s, kExtraTextMaxBytes);
}

}  // namespace

// Examples: 49.5 gives 50 (std::round, halves away from zero), 0.4 gives 0, 100.4 gives 100
// through the cap, and -3 or NaN gives 0.
std::uint32_t percent_to_u32(std::optional<double> p) {
  if (!p || std::isnan(*p) || *p <= 0.0) return 0;
  if (*p > 100.0) return 100;
  return static_cast<std::uint32_t>(std::round(*p));
}

std::optional<std::uint64_t> resets_at_to_minutes(std::string_view text, std::int64_t now) {
  std::string_view t = text::trim_view(text);
  if (t.empty()) return std::nullopt;
  // A plain integer is tried first, then ISO 8601. With at=1000 and now=880 the difference is 120
  // seconds, giving 2 minutes; with now=941 it is 59 seconds, which rounds down to 0.
  std::optional<std::int64_t> at = digits::signed_integer(t);
  if (!at) at = iso8601::parse_unix_seconds(t);
  if (!at) return std::nullopt;
  std::int64_t d = saturating_sub(*at, now);
  if (d <= 0) return 0;
  return static_cast<std::uint64_t>(d / 60);
}

DevicePayloadQuad snapshot_to_quad(const usage::UsageSnapshot& s, std::int64_t now) {
  DevicePayloadQuad q;
  q.session_percent = percent_to_u32(s.five_hour_percent);
  q.session_reset_minutes = reset_minutes(s.five_hour_resets_at, now);
  q.weekly_percent = percent_to_u32(s.seven_day_percent);
  q.weekly_reset_minutes = reset_minutes(s.seven_day_resets_at, now);
  q.status = status_text(s.status);
  // ok needs both a known source and data; a source alone is not enough.
  q.ok = s.source.has_value() && s.has_data();
  return q;
}

DevicePayloadExtra snapshot_to_extra(const usage::UsageSnapshot& s) {
  DevicePayloadExtra e;
  e.percent = percent_to_u32(s.extra_percent);
  e.balance = extra_text(s.extra_balance);
  e.spent = extra_text(s.extra_spent);
  e.enabled = s.extra_enabled.value_or(false);
  return e;
}

// Only the Claude and Codex fields are filled; op through cdok keep their zero defaults.
DevicePayload from_dual_snapshot(const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex,
                                 std::int64_t now) {
  DevicePayloadQuad a = snapshot_to_quad(claude, now);
  DevicePayloadQuad c = snapshot_to_quad(codex, now);
  DevicePayloadExtra ax = snapshot_to_extra(claude);
  DevicePayloadExtra cx = snapshot_to_extra(codex);
  DevicePayload p;
  p.s = a.session_percent;
  p.sr = a.session_reset_minutes;
  p.w = a.weekly_percent;
  p.wr = a.weekly_reset_minutes;
  p.st = std::move(a.status);
  p.ok = a.ok;
  p.x = ax.percent;
  p.xb = std::move(ax.balance);
  p.xs = std::move(ax.spent);
  p.xon = ax.enabled;
  p.cs = c.session_percent;
  p.csr = c.session_reset_minutes;
  p.cw = c.weekly_percent;
  p.cwr = c.weekly_reset_minutes;
  p.cst = std::move(c.status);
  p.cok = c.ok;
  p.cx = cx.percent;
  p.cxb = std::move(cx.balance);
  p.cxs = std::move(cx.spent);
  p.cxon = cx.enabled;
  return p;
}

// ordered_json keeps insertion order, so the order of these assignments is the wire order.
nlohmann::ordered_json to_json_value(const DevicePayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["s"] = p.s;
  j["sr"] = p.sr;
  j["w"] = p.w;
  j["wr"] = p.wr;
  j["st"] = p.st;
  j["ok"] = p.ok;
  j["op"] = p.op;
  j["opr"] = p.opr;
  j["opok"] = p.opok;
  j["son"] = p.son;
  j["sonr"] = p.sonr;
  j["sonok"] = p.sonok;
  j["cd"] = p.cd;
  j["cdr"] = p.cdr;
  j["cdok"] = p.cdok;
  j["x"] = p.x;
  j["xb"] = p.xb;
  j["xs"] = p.xs;
  j["xon"] = p.xon;
  j["cs"] = p.cs;
  j["csr"] = p.csr;
  j["cw"] = p.cw;
  j["cwr"] = p.cwr;
  j["cst"] = p.cst;
  j["cok"] = p.cok;
  j["cx"] = p.cx;
  j["cxb"] = p.cxb;
  j["cxs"] = p.cxs;
  j["cxon"] = p.cxon;
  return j;
}

// dump(-1) gives the compact form with no indentation. ensure_ascii is false, so non-ASCII text is
// emitted as UTF-8 rather than as escapes.
std::string to_bytes(const DevicePayload& p) {
  // Texts come from outside and may hold invalid UTF-8: replace, never throw.
  return to_json_value(p).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace payload
