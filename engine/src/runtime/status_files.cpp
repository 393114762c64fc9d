/*
 * Reads and writes the small JSON files the engine shares with the menu-bar app. The writers build
 * a JSON value, dump it with two-space indentation and write it in place, ignoring failures. The
 * readers cap the size, require valid UTF-8 and parse strictly, falling back to the caller's
 * defaults on any problem. transport.json is read afresh on every call, and read_transport takes
 * both fields from a single read.
 */
#include "runtime/status_files.h"

#include <unistd.h>

#include <chrono>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_strict.h"
#include "base/version.h"
#include "platform/utf8.h"
#include "sources/oauth.h"

namespace fs = std::filesystem;

namespace {

// The replace handler substitutes invalid UTF-8 inside strings instead of throwing, so a stray
// byte never aborts a status write.
std::string pretty(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void set_transport(std::string_view mode, std::string_view host) {
  // nlohmann::json keeps keys sorted, which puts "host" before "mode".
  nlohmann::json j = {{"mode", utf8::lossy(mode)}, {"host", utf8::lossy(host)}};
  // The write result is dropped; a failed write is simply retried on the next call.
  files::write_file_in_place(files::transport_file(), pretty(j));
}

namespace {

// transport.json as a JSON object; nothing for a missing or broken file.
std::optional<nlohmann::json> transport_doc() {
  // A file that is too large or not valid UTF-8 is treated exactly like a missing one.
  auto text = files::read(files::transport_file(), files::kSmallFileMax);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  auto doc = json_strict::parse_json(*text);
  // Valid JSON that is not an object, such as an array, also yields nothing, so every lookup falls
  // back.
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// For {"mode": 5} the fallback is returned, while {"mode": ""} returns the empty string, since
// only the type is checked.
std::string member(const std::optional<nlohmann::json>& doc, std::string_view key, std::string_view fallback) {
  if (!doc) return std::string(fallback);
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

}  // namespace

std::string transport_field(std::string_view key, std::string_view fallback) {
  return member(transport_doc(), key, fallback);
}

Transport read_transport() {
  auto doc = transport_doc();
  // A single read feeds both fields, so mode and host always come from the same version of the
  // file, even if the app rewrites it in between.
  return {member(doc, "mode", "bluetooth"), member(doc, "host", kDefaultUnitHost)};
}

std::optional<nlohmann::json> take_command() {
  fs::path path = files::command_file();
  auto text = files::read(path, files::kSmallFileMax);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  // A command is acted on only once it is gone: one that cannot be deleted
  // would otherwise be carried out again at every wait step.
  if (::unlink(path.c_str()) != 0) return std::nullopt;
  // Once the file is unlinked, a command that fails to parse is lost for good.
  auto doc = json_strict::parse_json(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

void write_wifi_networks(std::string_view status, std::string_view error, const std::vector<std::string>& networks) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& n : networks) names.push_back(utf8::lossy(n));
  // nlohmann::json sorts object keys, so the output order is error, networks, status, unix
  // whatever order they are listed in here.
  nlohmann::json j = {{"error", utf8::lossy(error)}, {"networks", names}, {"status", utf8::lossy(status)},
                      {"unix", unix_now()}};
  files::write_file_in_place(files::wifi_networks_file(), pretty(j));
}

void write_status_file(const payload::DevicePayload& payload, bool ble_connected, std::string_view mode,
                       std::string_view anthropic_error, std::string_view codex_error, std::string_view ble_error,
                       long long unix, const std::optional<StatusTelemetry>& telemetry) {
  bool anthropic_signed_in = oauth::read_token_from_default_path().has_value();
  bool codex_signed_in = false;
  // Codex sign-in is checked only when a home folder is known, and an exists() error counts as
  // signed out.
  if (files::home()) {
    std::error_code ec;
    codex_signed_in = fs::exists(files::codex_auth_file(), ec);
  }
  // ordered_json keeps insertion order, so status.json lists its keys as assigned here, unlike the
  // sorted transport and Wi-Fi files.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = engine::version();
  j["last_poll_unix"] = unix;
  j["ble_connected"] = ble_connected;
  j["anthropic_signed_in"] = anthropic_signed_in;
  j["codex_signed_in"] = codex_signed_in;
  j["anthropic_error"] = utf8::lossy(anthropic_error);
  j["codex_error"] = utf8::lossy(codex_error);
  j["ble_error"] = utf8::lossy(ble_error);
  j["mode"] = utf8::lossy(mode);
  // Without telemetry the four unit members are left out entirely rather than written as null.
  if (telemetry) {
    j["unit_battery"] = telemetry->battery;
    j["unit_on_power"] = telemetry->on_power;
    j["unit_charging"] = telemetry->charging;
    j["unit_firmware"] = utf8::lossy(telemetry->firmware);
  }
  j["payload"] = payload::to_json_value(payload);
  files::write_file_in_place(files::status_file(), j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
