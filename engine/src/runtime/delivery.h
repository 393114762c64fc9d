#pragma once
// Delivery of the pair of readings to the unit: the compact line on standard
// error, then a Wi-Fi push, a Bluetooth LE write, or a payload line on
// standard output; the link upkeep of every wait step; and status.json, put
// together here alone from the loop's readings and the link.
//
// `link_error` is the caller's link error text: empty after a good delivery
// or link check, else the last failure. A failure is printed only when its
// text differs from it; a success after a failure prints a recovery line.

#include <chrono>
#include <optional>
#include <string>

#include "runtime/loop_state.h"
#include "runtime/status_files.h"
#include "runtime/unit_link.h"
#include "sources/usage.h"

namespace delivery {

/// Limits of the Wi-Fi push to the unit's /data.
inline constexpr std::chrono::milliseconds kWifiConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kWifiTotalTimeout{4000};

/// `link` may be null (no Bluetooth session). `stdout_allowed` says whether
/// standard output may carry payload lines (not in Native Messaging mode).
/// `transport` is transport.json as the caller's decision read it. The same
/// as send_payload(link, transport, prepare_payload(claude, codex), ...).
void emit_dual_snapshot(UnitLink* link, const Transport& transport, const usage::UsageSnapshot& claude,
                        const usage::UsageSnapshot& codex, std::string& link_error, bool stdout_allowed);
/// The same with transport.json read now.
void emit_dual_snapshot(UnitLink* link, const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex,
                        std::string& link_error, bool stdout_allowed);

/// A delivery's first half, which never waits on the unit: the payload built
/// with the current time, its compact line printed on standard error; the
/// payload's bytes.
std::string prepare_payload(const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex);
/// The second half: the Wi-Fi push, the Bluetooth LE write, or the payload
/// line on standard output (when allowed and there is no session).
void send_payload(UnitLink* link, const Transport& transport, const std::string& bytes, std::string& link_error,
                  bool stdout_allowed);

/// POSTs the bytes to http://HOST/data; nothing on success (status below
/// 400), else the failure in the HTTP client's words.
std::optional<std::string> wifi_push_data(const std::string& host, const std::string& bytes);

/// The wait step's link work: reconnect, the firmware step, the delivery
/// again and status.json (Wi-Fi mode: only the push and status.json).
void maintain_ble(UnitLink* link, const Transport& transport, loop_state::Readings& readings);

/// Writes status.json: the mode ("wifi", else "bluetooth"), connected (in
/// Wi-Fi mode: the link error text is empty; else the link is connected,
/// false without one), the primary's telemetry (Bluetooth mode with a link
/// only), the Unix time now with the payload built for it, the three texts.
void publish_status(UnitLink* link, const Transport& transport, const loop_state::Readings& readings);

/// "http://" + host + path, unless the host already names a scheme.
std::string unit_url(const std::string& host, const std::string& path);

}  // namespace delivery
