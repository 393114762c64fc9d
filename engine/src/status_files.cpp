/*
 * Finds the app's support folder under the user's home, then reads and writes the small JSON files
 * kept there: the status report, the transport choice, a one-shot command file and the Wi-Fi scan
 * result. Writers pass every outside text through utf8::lossy and dump with invalid bytes
 * replaced, so bad text never makes a write throw. Readers require valid UTF-8 and strict JSON,
 * and fall back to a default or to nothing on any failure. Each path is rebuilt on every call, so
 * a change of HOME applies to the next read or write.
 */
#include "status_files.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json_strict.h"
#include "oauth.h"
#include "version.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  // HOME wins when it is set and non-empty; otherwise the password-database entry for the real
  // user ID is used.
  if (home != nullptr && *home != '\0') return fs::path(home);
  // getpwuid_r with a buffer of our own: getpwuid's static result is not
  // safe beside other threads.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report; a 16 KiB buffer is used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path volken_support_dir() {
  // With no home directory, the folder is taken relative to the current directory.
  return home_dir().value_or(fs::path(".")) / "Library" / "Application Support" / "VOLKEN";
}

fs::path status_file_path() { return volken_support_dir() / "status.json"; }
fs::path ota_result_path() { return volken_support_dir() / "ota-result"; }
fs::path ota_request_path() { return volken_support_dir() / "ota-request"; }

long long unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<long long>(secs);
}

bool write_file_in_place(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // A failed directory creation isn't reported here; the open below then fails and returns false.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // There is no temporary file: the existing file is truncated and rewritten directly.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checking after close also catches errors from the final flush.
  return !out.fail();
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only a read error fails here; a missing file fails at open, and an empty one gives "".
  if (in.bad()) return std::nullopt;
  return buf.str();
}

namespace {

std::string pretty(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void set_transport(std::string_view mode, std::string_view host) {
  // nlohmann::json keeps keys sorted, which puts "host" before "mode".
  nlohmann::json j = {{"mode", utf8::lossy(mode)}, {"host", utf8::lossy(host)}};
  write_file_in_place(volken_support_dir() / "transport.json", pretty(j));
}

std::string transport_field(std::string_view key, std::string_view fallback) {
  auto text = read_whole_file(volken_support_dir() / "transport.json");
  // A missing file, invalid UTF-8, bad JSON, a non-object, or a key that is absent or not a string
  // all give the fallback.
  if (!text || !utf8::is_valid(*text)) return std::string(fallback);
  auto doc = json_strict::parse_json(*text);
  if (!doc || !doc->is_object()) return std::string(fallback);
  const nlohmann::json& j = *doc;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::optional<nlohmann::json> take_command() {
  fs::path path = volken_support_dir() / "command.json";
  auto text = read_whole_file(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  std::error_code ec;
  // The file is removed before parsing, so each command is taken at most once and a malformed one
  // is dropped, not read again.
  fs::remove(path, ec);
  auto doc = json_strict::parse_json(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

void write_wifi_networks(std::string_view status, std::string_view error, const std::vector<std::string>& networks) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& n : networks) names.push_back(utf8::lossy(n));
  // The keys come out sorted: error, networks, status, unix.
  nlohmann::json j = {{"error", utf8::lossy(error)}, {"networks", names}, {"status", utf8::lossy(status)},
                      {"unix", unix_now()}};
  write_file_in_place(volken_support_dir() / "wifi_networks.json", pretty(j));
}

void write_status_file(const payload::DevicePayload& payload, bool ble_connected, std::string_view mode,
                       std::string_view anthropic_error, std::string_view codex_error, std::string_view ble_error,
                       long long unix, const std::optional<StatusTelemetry>& telemetry) {
  // Anthropic counts as signed in when a token can be read from the default path; Codex counts as
  // signed in when ~/.codex/auth.json exists, and a failed existence check counts as signed out.
  bool anthropic_signed_in = oauth::read_token_from_default_path().has_value();
  bool codex_signed_in = false;
  if (auto home = home_dir()) {
    std::error_code ec;
    codex_signed_in = fs::exists(*home / ".codex" / "auth.json", ec);
  }
  // ordered_json keeps insertion order, so the file lists keys in the order they are set below.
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
  // The unit_* keys appear only when telemetry is given.
  if (telemetry) {
    j["unit_battery"] = telemetry->battery;
    j["unit_on_power"] = telemetry->on_power;
    j["unit_charging"] = telemetry->charging;
    j["unit_firmware"] = utf8::lossy(telemetry->firmware);
  }
  j["payload"] = payload::to_json_value(payload);
  write_file_in_place(status_file_path(), j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
