/*
 * Carries out a command object by its "action" member. Each handler reads its options with
 * type-checked getters and fallbacks, builds a compact JSON payload, and writes it to the unit
 * over UnitLink. The Bluetooth switch is the exception: it goes out as an HTTP request. Outcomes
 * are reported through log lines and, for a scan, through the Wi-Fi networks status file. The wifi
 * and bluetooth actions also record the new transport.
 */
#include "runtime/commands.h"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "base/http_client.h"
#include "base/json_strict.h"
#include "runtime/delivery.h"
#include "runtime/loop_timing.h"
#include "runtime/status_files.h"
#include "base/log.h"

namespace commands {
namespace {

using nlohmann::json;

// Compact form; invalid UTF-8 in texts is replaced rather than thrown on.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns "" when the command is not an object, the key is absent, or its value is not a string.
std::string string_member(const json& c, const char* key) {
  if (!c.is_object()) return "";
  auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns the fallback unless the value is a real boolean; for example, "sleep":"yes" gives the
// fallback.
bool bool_member(const json& c, const char* key, bool fallback) {
  if (!c.is_object()) return fallback;
  auto it = c.find(key);
  return it != c.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Needs a non-empty ssid, while pass may be empty. Once a link exists, the transport is set to
// wifi even when the credential write failed.
void do_wifi(const json& c, UnitLink* link) {
  std::string ssid = string_member(c, "ssid");
  std::string pass = string_member(c, "pass");
  if (ssid.empty()) {
    logs::line("volken: wifi command missing ssid; ignoring");
    return;
  }
  std::string creds = wifi_credentials_payload(ssid, pass);
  if (link == nullptr) {
    logs::line("volken: cannot switch to Wi-Fi \u2014 no BLE link to deliver creds");
    return;
  }
  auto r = link->write_payload(creds);
  if (r) logs::line("volken: sent Wi-Fi creds to unit; switching to Wi-Fi");
  else logs::line(fmt::format("volken: failed to send Wi-Fi creds over BLE: {}", r.error()));
  set_transport("wifi", kDefaultUnitHost);
}

// The status file moves from "scanning" to "ok", "empty" or "error". Each attempt waits and then
// reads; an unreadable reply or one without a non-empty "nets" array moves on to the next attempt.
// The first such array ends the loop, and its non-string entries are dropped.
void do_scan(UnitLink* link) {
  if (link == nullptr) {
    logs::line("volken: cannot scan \u2014 no BLE link to the unit");
    write_wifi_networks("error", "No Bluetooth link to the unit.", {});
    return;
  }
  write_wifi_networks("scanning", "", {});
  auto sent = link->write_payload(R"({"cmd":"scan"})");
  if (!sent) {
    logs::line(fmt::format("volken: failed to send scan command: {}", sent.error()));
    write_wifi_networks("error", fmt::format("Could not reach the unit: {}", sent.error()), {});
    return;
  }
  std::vector<std::string> names;
  // The wait adds up to at most kScanReadAttempts times the scaled kScanReadWait.
  for (int attempt = 0; attempt < loop_timing::kScanReadAttempts; ++attempt) {
    std::this_thread::sleep_for(loop_timing::scaled(loop_timing::kScanReadWait));
    auto bytes = link->read_scan();
    if (!bytes) {
      logs::line(fmt::format("volken: scan read failed: {}", logs::outside(bytes.error())));
      continue;
    }
    auto doc = json_strict::parse_json(*bytes);
    if (!doc || !doc->is_object()) continue;
    auto nets = doc->find("nets");
    if (nets == doc->end() || !nets->is_array() || nets->empty()) continue;
    for (const auto& n : *nets)
      if (n.is_string()) names.push_back(n.get<std::string>());
    break;
  }
  // A nets array holding only non-strings leaves names empty, so it reports "empty" rather than
  // "ok".
  if (!names.empty()) {
    logs::line(fmt::format("volken: scan found {} networks", names.size()));
    write_wifi_networks("ok", "", names);
  } else {
    logs::line("volken: scan returned no networks");
    write_wifi_networks("empty", "No networks found \u2014 move the unit closer and try again.", {});
  }
}

void do_bluetooth() {
  // The host comes from the transport file, falling back to kDefaultUnitHost.
  std::string host = transport_field("host", kDefaultUnitHost);
  try {
    // The request runs on another thread while this one blocks on get(). Exceptions are swallowed,
    // and the transport is set to bluetooth whatever the outcome.
    std::async(std::launch::async, bluetooth_switch_request, host).get();
  } catch (const std::exception&) {
    // The outcome of the request is not looked at.
  }
  logs::line("volken: told unit to switch back to Bluetooth");
  set_transport("bluetooth", kDefaultUnitHost);
}

void do_batopt(const json& c, UnitLink* link) {
  if (link == nullptr) {
    logs::line("volken: cannot send batopt \u2014 no Bluetooth link to the unit");
    return;
  }
  // dim defaults to 30 and is replaced only by a non-negative integer; -5 or 12.5 leaves it at 30.
  std::uint64_t dim = 30;
  if (auto it = c.find("dim"); it != c.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    dim = it->get<std::uint64_t>();
  // Defaults when absent or not boolean: cpu80 true, sleep true, aod false.
  std::string cmd = batopt_payload(bool_member(c, "cpu80", true), bool_member(c, "sleep", true),
                                   bool_member(c, "aod", false), dim);
  auto r = link->write_payload(cmd);
  if (r) logs::line(fmt::format("volken: batopt sent -> {}", cmd));
  else logs::line(fmt::format("volken: failed to send batopt: {}", r.error()));
}

void do_sounds(const json& c, UnitLink* link) {
  if (link == nullptr) {
    logs::line("volken: cannot change confirmation sounds \u2014 no Bluetooth link to the unit");
    return;
  }
  // enabled defaults to true and goes on the wire inverted, as "muted".
  bool enabled = bool_member(c, "enabled", true);
  auto r = link->write_payload(confirmation_sounds_payload(enabled));
  if (r) logs::line(fmt::format("volken: confirmation sounds {}", enabled ? "enabled" : "muted"));
  else logs::line(fmt::format("volken: failed to change confirmation sounds: {}", r.error()));
}

}  // namespace

std::string confirmation_sounds_payload(bool enabled) {
  // nlohmann::json sorts object keys, so enabled=true gives {"cmd":"audio","muted":false}.
  return compact(json{{"cmd", "audio"}, {"muted", !enabled}});
}

std::string wifi_credentials_payload(const std::string& ssid, const std::string& pass) {
  // nlohmann::json sorts its keys: "wifi_pass" comes before "wifi_ssid".
  return compact(json{{"wifi_ssid", ssid}, {"wifi_pass", pass}});
}

std::string batopt_payload(bool cpu80, bool sleep, bool aod, std::uint64_t dim) {
  // With the defaults the output is {"batopt":{"aod":false,"cpu80":true,"dim":30,"sleep":true}},
  // keys in sorted order.
  return compact(json{{"batopt", json{{"aod", aod}, {"cpu80", cpu80}, {"dim", dim}, {"sleep", sleep}}}});
}

// The same constant bounds both the connect and the total time. The response and any failure are
// discarded.
void bluetooth_switch_request(const std::string& host) {
  http::Request req;
  req.method = "POST";
  req.url = delivery::unit_url(host, "/bluetooth");
  req.total_timeout = kBluetoothSwitchTimeout;
  req.connect_timeout = kBluetoothSwitchTimeout;
  (void)http::perform(req);
}

void process_command(const json& command, UnitLink* link) {
  // A missing or non-string action reads as "", which reaches the unknown-command branch.
  std::string action = string_member(command, "action");
  if (action == "wifi") do_wifi(command, link);
  else if (action == "scan_wifi") do_scan(link);
  else if (action == "bluetooth") do_bluetooth();
  else if (action == "batopt") do_batopt(command, link);
  else if (action == "confirmation_sounds") do_sounds(command, link);
  else logs::line(fmt::format("volken: unknown command '{}'", logs::outside(action)));
}

}  // namespace commands
