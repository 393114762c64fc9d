// The link's small files and texts: ble-address, preferred-unit, the
// identifier and address texts, the candidate test, the error texts and the
// waits.

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "link/ble.h"
#include "platform/text.h"

namespace ble {
namespace {

}  // namespace

std::string BleError::to_string() const {
  switch (kind) {
    case Kind::NoAdapter:
      return "no bluetooth adapter found";
    case Kind::DeviceNotFound:
      return fmt::format("device '{}' not found", kSetupName);
    case Kind::ConnectFailed:
      return fmt::format("connect failed: {}", detail);
    case Kind::CharacteristicMissing:
      return fmt::format("characteristic {} missing", detail);
    case Kind::WriteFailed:
      return fmt::format("GATT write failed: {}", detail);
    // Backend breaks out of the switch so that it, and any kind the switch does not name, reaches
    // the generic backend message below.
    case Kind::Backend:
      break;
  }
  return fmt::format("BLE backend error: {}", detail);
}

Timing Timing::scaled(double factor) const {
  auto scale = [factor](std::chrono::milliseconds d) {
    // Each duration is multiplied by the factor and rounded to the nearest millisecond; for
    // example, 250 ms at factor 0.5 gives 125 ms.
    auto ms = static_cast<std::chrono::milliseconds::rep>(std::llround(static_cast<double>(d.count()) * factor));
    // The result is clamped to at least 1 ms, so a tiny factor never yields a zero wait; for
    // example, 100 ms at 0.001 rounds to 0 and becomes 1.
    return std::chrono::milliseconds(std::max<std::chrono::milliseconds::rep>(ms, 1));
  };
  // Works on a copy, so the receiver keeps its timings; only the durations listed below are
  // rescaled.
  Timing t = *this;
  for (auto* d : {&t.is_connected, &t.connect, &t.discover_services, &t.disconnect, &t.scan, &t.write,
                  &t.telemetry_read, &t.subscribe, &t.library_call, &t.broadcast_scan, &t.broadcast_interval,
                  &t.unfit_retry,
                  &t.bluez.snapshot, &t.bluez.adapter_call, &t.firmware.ready_timeout, &t.firmware.ready_poll,
                  &t.firmware.verify_timeout, &t.firmware.verify_poll})
    *d = scale(*d);
  return t;
}

Timing Timing::from_env() {
  const double f = time_scale_from_env("VOLKEN_BLE_TIME_SCALE");
  // A factor of exactly 1.0 skips the scaling pass, which would otherwise still raise any zero
  // duration to 1 ms.
  return f == 1.0 ? standard() : standard().scaled(f);
}

std::filesystem::path cache_path() {
  return files::ble_address_file();
}

std::optional<std::string> read_cached_mac() {
  // Reads at most kSmallFileMax; a missing or unreadable file gives no address.
  auto text = files::read(cache_path(), files::kSmallFileMax);
  if (!text) return std::nullopt;
  auto t = text::trim(*text);
  // A file holding only whitespace counts as no cached address.
  if (t.empty()) return std::nullopt;
  return t;
}

void save_cached_mac(const std::string& address) {
  // Never waits on a FIFO or writes through a link; a failure is tried
  // again at the next connection.
  (void)files::write_file_in_place(cache_path(), address);
}

void drop_cached_mac() {
  std::error_code ec;
  // The error_code overload keeps a missing file or failed removal from throwing, and the outcome
  // is ignored.
  std::filesystem::remove(cache_path(), ec);
}

std::optional<std::string> preferred_unit_hint() {
  if (!files::home()) return std::nullopt;
  auto text = files::read(files::preferred_unit_file(), files::kSmallFileMax);
  if (!text) return std::nullopt;
  // Lower-cased so that it matches as a substring of the lower-cased address and identifier texts
  // the session compares it with.
  auto t = text::ascii_lower(text::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string identifier_text(const ble_central::Peripheral& p) { return ble_central::id_text(p.id()); }

std::string address_text(const ble_central::Peripheral& p) { return p.address(); }

bool is_candidate(const ble_central::Properties& props) {
  // A unit qualifies by its advertised name alone, as in set-up mode, or by listing the service
  // UUID among its services.
  if (props.local_name && *props.local_name == kSetupName) return true;
  return std::find(props.services.begin(), props.services.end(), kServiceUuid) != props.services.end();
}

}  // namespace ble
