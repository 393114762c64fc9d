#pragma once
// The app's commands from command.json and the unit commands they become.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/unit_link.h"

namespace commands {

/// Overall limit of the "bluetooth" action's POST to the unit's /bluetooth.
inline constexpr std::chrono::milliseconds kBluetoothSwitchTimeout{4000};

/// Carries out one command; `link` is null without a Bluetooth session.
/// Every outcome is a line on standard error (the Wi-Fi password never is).
void process_command(const nlohmann::json& command, UnitLink* link);

/// {"cmd":"audio","muted":<not enabled>}
std::string confirmation_sounds_payload(bool enabled);
/// {"wifi_pass":...,"wifi_ssid":...}
std::string wifi_credentials_payload(const std::string& ssid, const std::string& pass);
/// {"batopt":{"aod":..,"cpu80":..,"dim":..,"sleep":..}}
std::string batopt_payload(bool cpu80, bool sleep, bool aod, std::uint64_t dim);

/// The blocking POST of an empty body to http://HOST/bluetooth; its outcome
/// is ignored.
void bluetooth_switch_request(const std::string& host);

}  // namespace commands
