#pragma once
// A small Bluetooth LE central: adapters, scanning with a service filter, the
// known peripherals with their advertised properties, connect, service
// discovery, reads, writes with response, subscriptions and a notification
// stream per peripheral. The interface knows nothing of D-Bus; the one
// implementation here talks to BlueZ on the system bus.
//
// Every call blocks its caller until it is answered or its time-out passes.
// Errors are values: an `Error` carries its display text and tells a time-out
// apart from any other failure. Handles are shared: dropping a peripheral
// handle never disconnects it; only `disconnect` does.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ble_central {

using Duration = std::chrono::milliseconds;

struct Error {
  enum class Kind { Failed, TimedOut };
  Kind kind = Kind::Failed;
  std::string text;  // display text; never quotes values written or read

  static Error failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static Error timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }
  bool is_timeout() const { return kind == Kind::TimedOut; }
};

template <class T>
using Result = std::expected<T, Error>;

/// A peripheral's stable identifier: 16 bytes, shown in the 8-4-4-4-12 form.
using PeripheralId = std::array<std::uint8_t, 16>;

/// "0a1b2c3d-...": lower-case hex with hyphens.
std::string id_text(const PeripheralId& id);

/// What a peripheral advertises.
struct Properties {
  std::optional<std::string> local_name;
  std::vector<std::string> services;  // UUID texts in lower case
};

struct Notification {
  std::string uuid;  // characteristic UUID, lower case
  std::vector<std::uint8_t> value;
};

/// The notifications of one peripheral from the moment the stream was opened.
/// The stream ends when the peripheral disconnects or disappears, or the
/// manager goes away.
class NotificationStream {
 public:
  virtual ~NotificationStream() = default;
  /// Blocks until the next notification; nothing once the stream has ended.
  virtual std::optional<Notification> next() = 0;
  /// Ends the stream from any thread: a blocked `next` returns nothing.
  virtual void close() = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  virtual PeripheralId id() const = 0;
  /// Six address bytes as two upper-case hex digits each, joined by ":".
  virtual std::string address() const = 0;
  /// The advertised properties; nothing when the peripheral is no longer known.
  virtual Result<std::optional<Properties>> properties() const = 0;

  /// Opens the link. Succeeds without a new one when it is already up (also
  /// when another process made it: links belong to the system, not to the
  /// process that asked for them).
  virtual Result<void> connect(Duration timeout) = 0;
  /// Closes the link (and cancels a connect that has not answered yet), so
  /// that the next `connect` makes a new one. Succeeds when there is no link.
  virtual Result<void> disconnect(Duration timeout) = 0;
  /// Waits for the peripheral's services and characteristics to be known.
  virtual Result<void> discover_services(Duration timeout) = 0;
  /// Asks the system whether the link is up; an error (a time-out among
  /// them) when it does not answer within `timeout`.
  virtual Result<bool> is_connected(Duration timeout) = 0;

  /// UUIDs (lower case) of the characteristics found by the last discovery.
  virtual std::vector<std::string> characteristics() const = 0;
  bool has_characteristic(const std::string& uuid) const;

  /// Write with response. Without a time-out the library's own default applies.
  virtual Result<void> write(const std::string& uuid, std::span<const std::uint8_t> data,
                             std::optional<Duration> timeout) = 0;
  virtual Result<std::vector<std::uint8_t>> read(const std::string& uuid, std::optional<Duration> timeout) = 0;
  /// Subscribes to the characteristic's notifications. The subscription
  /// outlives a disconnect and holds again for the next link (also when made
  /// while the link is down); a stream, by contrast, ends with its link.
  virtual Result<void> subscribe(const std::string& uuid, Duration timeout) = 0;
  virtual Result<std::unique_ptr<NotificationStream>> notifications() = 0;
};

/// One adapter. When its system object goes away and another adapter
/// appears (a USB adapter plugged in again under a new name), the handle
/// stands for the new one from its next `start_scan` or `peripherals`.
class Adapter {
 public:
  virtual ~Adapter() = default;
  /// Starts discovery of LE peripherals advertising any of `services`, or of
  /// every LE peripheral when `services` is empty.
  virtual Result<void> start_scan(const std::vector<std::string>& services) = 0;
  virtual Result<void> stop_scan() = 0;
  /// Every peripheral the adapter knows, in a stable order: also those it
  /// remembers from earlier (bonded, connected or seen before), advertising
  /// now or not.
  virtual Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() = 0;
  /// The peripherals present for the last scan: those heard advertising
  /// between the last `start_scan` and the `stop_scan` after it (or now,
  /// while it runs), and those connected now, which do not advertise; in the
  /// same order.
  virtual Result<std::vector<std::shared_ptr<Peripheral>>> discovered() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  /// The adapters present, in a stable order (an empty list: no adapter).
  virtual Result<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
};

/// How long the backend waits for BlueZ where the interface gives no time-out.
struct BackendWaits {
  Duration snapshot{5000};      // BlueZ's object tree, when the manager opens
  Duration adapter_call{5000};  // discovery filter, start and stop of a scan
};

/// The BlueZ manager on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured),
/// or on the bus at `bus_address`. A missing bus is an error here; a bus
/// without BlueZ gives an error from `adapters()`.
Result<std::shared_ptr<Manager>> open_bluez(const std::optional<std::string>& bus_address = std::nullopt,
                                            BackendWaits waits = {});

/// The 16-byte identifier derived from the adapter's and the device's address
/// texts; the same pair always gives the same identifier.
PeripheralId derive_id(const std::string& adapter_address, const std::string& device_address);

}  // namespace ble_central
