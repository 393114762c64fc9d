#pragma once
// The usage that the browser extension reads from the Claude web page and
// sends in native-host mode, and its conversion into a snapshot.

#include <optional>
#include <string>

#include "base/json_strict.h"
#include "sources/usage.h"

namespace web {

/// One window as the page reports it.
struct WebUsageWindow {
  std::optional<double> utilization;     ///< used share as a fraction (1.0 = 100 %)
  std::optional<std::string> resets_at;  ///< passed on unchanged

  bool operator==(const WebUsageWindow&) const = default;
};

struct WebUsageResponse {
  std::optional<WebUsageWindow> five_hour;
  std::optional<WebUsageWindow> seven_day;
  std::optional<WebUsageWindow> seven_day_opus;

  bool operator==(const WebUsageResponse&) const = default;

  /// The snapshot with source `Web`: percents are utilization × 100 (not
  /// clamped), empty reset texts are absent, every other field absent.
  usage::UsageSnapshot into_snapshot() &&;
};

/// Reads a window or a report, each as an object (unknown keys skipped,
/// duplicates rejected, null members absent) or as an array in field order.
json_strict::Result<WebUsageWindow> window_from_value(const json_strict::Value& v);
json_strict::Result<WebUsageResponse> response_from_value(const json_strict::Value& v);

}  // namespace web
