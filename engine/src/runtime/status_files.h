#pragma once
// The files the engine shares with the menu-bar app, all in the support
// folder ~/Library/Application Support/VOLKEN (the same path on every
// platform; files.h says where each one is): the engine's reading and
// writing of status.json, transport.json, command.json and wifi_networks.json. None of these fail:
// a file that cannot be written is skipped silently and tried again next
// time; a file that cannot be read gives the caller's default.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/payload.h"

/// The unit's default mDNS host name, the default of transport.json's "host".
inline constexpr const char* kDefaultUnitHost = "volken.local";

/// The primary unit's latest telemetry, as status.json reports it.
struct StatusTelemetry {
  std::int32_t battery = 0;
  bool on_power = false;
  bool charging = false;
  std::string firmware;  ///< "" when the unit sent none
};

/// Writes status.json (pretty, in place, no line feed at the end) with the
/// engine's version, `unix` as last_poll_unix, the two signed-in flags
/// (looked up now), the three error texts, the mode, the telemetry members
/// only when `telemetry` is given, and the payload. Failures are ignored.
void write_status_file(const payload::DevicePayload& payload, bool ble_connected, std::string_view mode,
                       std::string_view anthropic_error, std::string_view codex_error, std::string_view ble_error,
                       long long unix, const std::optional<StatusTelemetry>& telemetry);

/// transport.json as one decision sees it: read once, then used for the
/// whole tick or wait step.
struct Transport {
  std::string mode = "bluetooth";
  std::string host = kDefaultUnitHost;
  bool wifi() const { return mode == "wifi"; }
};
/// transport.json's "mode" and "host", each as `transport_field` gives it
/// (defaults "bluetooth" and kDefaultUnitHost), from one read of the file.
Transport read_transport();

/// Writes transport.json: {"host": host, "mode": mode}, pretty, in place.
void set_transport(std::string_view mode, std::string_view host);
/// transport.json's member `key` when it is a JSON string (an empty one
/// included); `fallback` for a missing or broken file or any other value.
/// Read afresh on every call.
std::string transport_field(std::string_view key, std::string_view fallback);

/// Takes command.json: reads it, deletes it and parses it. Nothing when the
/// file is missing, not a regular file, over files::kSmallFileMax or not
/// valid UTF-8 (then it stays), when it cannot be deleted (then it is not
/// carried out), or when it is not JSON (then it is gone all the same).
std::optional<nlohmann::json> take_command();

/// Writes wifi_networks.json: {"error", "networks", "status", "unix"}.
void write_wifi_networks(std::string_view status, std::string_view error, const std::vector<std::string>& networks);
