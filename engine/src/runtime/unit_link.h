#pragma once
// What the engine runtime (delivery, link upkeep, commands, the dual loop)
// needs of the Bluetooth LE session to the units. The session of the BLE
// module stands behind it; tests put a recording double in its place.
// Errors are the display texts of the session's failures.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/status_files.h"

class UnitLink {
 public:
  virtual ~UnitLink() = default;

  /// The primary unit is there and connected.
  virtual bool is_connected() = 0;
  /// Makes sure a connected primary is there (cached address, else a scan).
  virtual std::expected<void, std::string> ensure_connected() = 0;
  /// Subscribes to the primary's notifications; refresh requests become
  /// pending for `take_refresh`, and the wake callback given to
  /// `open_unit_link` runs after each.
  virtual std::expected<void, std::string> subscribe_refresh() = 0;
  /// Writes to the primary, then the broadcast units (then reads telemetry).
  virtual std::expected<void, std::string> write_payload(std::string_view bytes) = 0;
  /// The primary's scan-result characteristic, read once.
  virtual std::expected<std::string, std::string> read_scan() = 0;
  virtual std::optional<StatusTelemetry> last_telemetry() = 0;
  /// The firmware step: carries out a waiting ota-request, if any.
  virtual void maybe_process_ota() = 0;
  /// Takes one pending refresh request (false when none waits).
  virtual bool take_refresh() = 0;
};

/// Opens the session on the system's first Bluetooth adapter. `wake` is
/// called from notification threads whenever a refresh request is queued.
/// The error is the display text of the failure (no adapter, ...).
std::expected<std::unique_ptr<UnitLink>, std::string> open_unit_link(std::function<void()> wake);
