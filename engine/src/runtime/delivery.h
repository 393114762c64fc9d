#pragma once
// Delivery of the pair of readings to the unit: the compact line on standard
// error, then a Wi-Fi push, a Bluetooth LE write, or a payload line on
// standard output; and the link upkeep of every wait step.
//
// `link_error` is the caller's link error text: empty after a good delivery
// or link check, else the last failure. A failure is printed only when its
// text differs from it; a success after a failure prints a recovery line.

#include <chrono>
#include <optional>
#include <string>

#include "runtime/unit_link.h"
#include "sources/usage.h"

namespace delivery {

/// Limits of the Wi-Fi push to the unit's /data.
inline constexpr std::chrono::milliseconds kWifiConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kWifiTotalTimeout{4000};

/// `link` may be null (no Bluetooth session). `stdout_allowed` says whether
/// standard output may carry payload lines (not in Native Messaging mode).
void emit_dual_snapshot(UnitLink* link, const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex,
                        std::string& link_error, bool stdout_allowed);

/// POSTs the bytes to http://HOST/data; nothing on success (status below
/// 400), else the failure in the HTTP client's words.
std::optional<std::string> wifi_push_data(const std::string& host, const std::string& bytes);

/// The wait step's link work: reconnect, the firmware step, the delivery
/// again and status.json (Wi-Fi mode: only the push and status.json).
void maintain_ble(UnitLink* link, const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex,
                  std::string& link_error, const std::string& claude_error, const std::string& codex_error);

/// "http://" + host + path, unless the host already names a scheme.
std::string unit_url(const std::string& host, const std::string& path);

}  // namespace delivery
