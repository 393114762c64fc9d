/*
 * Reads the browser extension's usage report through the strict JSON reader and turns it into a
 * snapshot. response_from_value reads the three window members through opt_window and
 * window_from_value. into_snapshot then uses fill to scale each window's fraction into a percent.
 * One malformed window fails the whole report.
 */
#include "sources/web.h"

#include <array>

namespace web {
namespace {

json_strict::Result<std::optional<WebUsageWindow>> opt_window(const json_strict::Value* v) {
  // An absent or null window is not an error; it just stays empty.
  if (v == nullptr || v->is_null()) return std::optional<WebUsageWindow>();
  auto w = window_from_value(*v);
  if (!w) return std::unexpected(w.error());
  return std::optional<WebUsageWindow>(std::move(*w));
}

void fill(const std::optional<WebUsageWindow>& w, std::optional<double>& percent, std::optional<std::string>& reset) {
  if (!w) return;
  // Fractions become percents, so 0.42 gives 42.0; an empty reset text is treated as absent.
  if (w->utilization) percent = *w->utilization * 100.0;
  if (w->resets_at && !w->resets_at->empty()) reset = *w->resets_at;
}

}  // namespace

json_strict::Result<WebUsageWindow> window_from_value(const json_strict::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"utilization", "resets_at"};
  auto f = json_strict::read_struct(v, "WebUsageWindow", kFields);
  if (!f) return std::unexpected(f.error());
  WebUsageWindow w;
  // Both members are read before either is stored, so a failure returns without a partly filled
  // window.
  auto u = json_strict::opt_f64((*f)[0]);
  if (!u) return std::unexpected(u.error());
  auto r = json_strict::opt_string((*f)[1]);
  if (!r) return std::unexpected(r.error());
  w.utilization = *u;
  w.resets_at = std::move(*r);
  return w;
}

json_strict::Result<WebUsageResponse> response_from_value(const json_strict::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"five_hour", "seven_day", "seven_day_opus"};
  auto f = json_strict::read_struct(v, "WebUsageResponse", kFields);
  if (!f) return std::unexpected(f.error());
  WebUsageResponse out;
  // Kept in the same order as kFields, so index i fills the matching window.
  std::optional<WebUsageWindow>* slots[] = {&out.five_hour, &out.seven_day, &out.seven_day_opus};
  for (size_t i = 0; i < kFields.size(); ++i) {
    auto w = opt_window((*f)[i]);
    if (!w) return std::unexpected(w.error());
    *slots[i] = std::move(*w);
  }
  return out;
}

usage::UsageSnapshot WebUsageResponse::into_snapshot() && {
  usage::UsageSnapshot s;
  s.source = usage::Source::Web;
  fill(five_hour, s.five_hour_percent, s.five_hour_resets_at);
  fill(seven_day, s.seven_day_percent, s.seven_day_resets_at);
  fill(seven_day_opus, s.seven_day_opus_percent, s.seven_day_opus_resets_at);
  return s;
}

}  // namespace web
