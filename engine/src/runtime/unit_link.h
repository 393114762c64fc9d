#pragma once
// The owner of the link to the primary unit. `UnitLink` is the only code in
// the runtime that connects: every caller (the loop's tick and start-up, the
// link upkeep, the payload write, the firmware step, the app's commands, the
// Native Messaging host) asks it for a live link, and every connection it
// makes ends subscribed to the unit's refresh, telemetry and firmware-reply
// notifications, with one forwarder per unit. A new link after a lost one, or
// after a recorded link failure, is reported once ("volken: BLE reconnected
// to unit") and clears the link error text.
//
// `LinkSession` is what the owner drives: the BLE module's session, or a
// recording double in tests. Errors are the display texts of its failures.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/status_files.h"

namespace ble {
class BleSession;
}

class LinkSession {
 public:
  virtual ~LinkSession() = default;

  /// The primary unit is there and connected.
  virtual bool is_connected() = 0;
  /// Connects a primary that meets the link's requirements (live one,
  /// cached address, else a scan); a unit held back as unfit gives its error.
  virtual std::expected<void, std::string> connect() = 0;
  /// Subscribes the primary's notifications, replacing its forwarder;
  /// refresh requests become pending for `take_refresh`.
  virtual std::expected<void, std::string> subscribe() = 0;
  /// Writes to the primary as it is, then the broadcast units (then reads telemetry).
  virtual std::expected<void, std::string> write_payload(std::string_view bytes) = 0;
  /// The primary's scan-result characteristic, read once.
  virtual std::expected<std::string, std::string> read_scan() = 0;
  /// The firmware transfer to the primary as it is.
  virtual std::expected<void, std::string> send_firmware(std::span<const std::uint8_t> image,
                                                         const std::string& md5) = 0;
  /// Lets go of the primary (it restarts after an update).
  virtual void forget_primary() = 0;
  virtual std::optional<StatusTelemetry> last_telemetry() = 0;
  /// Takes one pending refresh request (false when none waits).
  virtual bool take_refresh() = 0;
};

class UnitLink {
 public:
  /// `link_error` is the owner's caller's link error text (the loop's, or the
  /// Native Messaging host's); it must outlive the link.
  UnitLink(std::unique_ptr<LinkSession> session, std::string& link_error);

  /// The primary unit is there and connected.
  bool is_connected() { return session_->is_connected(); }

  /// A live link: the one there is, else a new connection, subscribed. True
  /// when a new connection was made. A failed subscription counts as a
  /// failed connection (the unit is let go of); `subscribing` then says so.
  std::expected<bool, std::string> ensure_link(bool* subscribing = nullptr);
  /// `ensure_link`, and a failure whose text differs from the link error
  /// text is printed as "volken: unit not connected ({}){suffix}" and stored.
  void reconnect(std::string_view suffix);

  /// A live link, then the write (primary, broadcast units, telemetry).
  std::expected<void, std::string> write_payload(std::string_view bytes);
  /// A live link, then one read of the scan-result characteristic.
  std::expected<std::string, std::string> read_scan();
  std::optional<StatusTelemetry> last_telemetry() { return session_->last_telemetry(); }
  /// The firmware step: carries out a waiting ota-request, if any; the
  /// Bluetooth transfer asks for a live link first.
  void maybe_process_ota();
  bool take_refresh() { return session_->take_refresh(); }

  /// New connections made (for tests).
  std::uint64_t connections() const { return connections_; }

 private:
  std::unique_ptr<LinkSession> session_;
  std::string& link_error_;
  bool had_link_ = false;
  std::uint64_t connections_ = 0;
};

/// The BLE module's session as the owner drives it. `wake` is called from
/// notification threads whenever a refresh request is queued.
std::unique_ptr<LinkSession> ble_link_session(ble::BleSession session, std::function<void()> wake);

/// Opens the session on the system's first Bluetooth adapter and its owner.
/// The error is the display text of the failure (no adapter, ...).
std::expected<std::unique_ptr<UnitLink>, std::string> open_unit_link(std::function<void()> wake,
                                                                     std::string& link_error);
