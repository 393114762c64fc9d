#pragma once
// The engine's Bluetooth LE link to the unit: one session with a primary unit
// and any number of broadcast units on the first adapter, the unit's GATT
// profile, telemetry, the notification forwarder and the two small files that
// steer discovery (the cached unit address and the preferred-unit hint).
//
// A session has a single owner that calls one operation at a time. The only
// state shared with other threads is the refresh channel and the two slots
// (telemetry and firmware-transfer reply), each behind its own mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firmware/ble_transfer.h"
#include "platform/ble_central.h"

namespace ble {

// ---- the unit's GATT profile -----------------------------------------------
// Every UUID is the ASCII text "QMWTDevice" followed by 00 00 00 00 00 0N.
inline constexpr const char* kServiceUuid = "514d5754-4465-7669-6365-000000000001";
inline constexpr const char* kCommandUuid = "514d5754-4465-7669-6365-000000000002";   // write: payload, commands
inline constexpr const char* kOtaReplyUuid = "514d5754-4465-7669-6365-000000000003";  // notify: firmware replies
inline constexpr const char* kRefreshUuid = "514d5754-4465-7669-6365-000000000004";   // notify: refresh requests
inline constexpr const char* kScanUuid = "514d5754-4465-7669-6365-000000000005";      // read: Wi-Fi scan result
inline constexpr const char* kTelemetryUuid = "514d5754-4465-7669-6365-000000000006"; // read + notify: telemetry
inline constexpr const char* kOtaDataUuid = "514d5754-4465-7669-6365-000000000007";   // write: firmware chunks

/// The local name of a unit in set-up mode; a peripheral with exactly this
/// name is a unit even when it does not advertise the service.
inline constexpr std::string_view kSetupName = "VOLKEN Setup";

using PeripheralPtr = std::shared_ptr<ble_central::Peripheral>;
using PeripheralId = ble_central::PeripheralId;

// ---- errors ------------------------------------------------------------------

struct BleError {
  enum class Kind { NoAdapter, DeviceNotFound, ConnectFailed, CharacteristicMissing, WriteFailed, Backend };
  Kind kind = Kind::Backend;
  std::string detail;  // the text carried by ConnectFailed, WriteFailed, Backend; the role name of CharacteristicMissing

  static BleError no_adapter() { return {Kind::NoAdapter, {}}; }
  static BleError device_not_found() { return {Kind::DeviceNotFound, {}}; }
  static BleError connect_failed(std::string t) { return {Kind::ConnectFailed, std::move(t)}; }
  /// `role` is "RX", "OTA" or "SCAN".
  static BleError characteristic_missing(std::string role) { return {Kind::CharacteristicMissing, std::move(role)}; }
  static BleError write_failed(std::string t) { return {Kind::WriteFailed, std::move(t)}; }
  static BleError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  /// Any error of the central library.
  static BleError from(const ble_central::Error& e) { return backend(e.text); }

  /// The display text, e.g. "connect failed: connect timed out".
  std::string to_string() const;
  bool operator==(const BleError&) const = default;
};

template <class T>
using BleResult = std::expected<T, BleError>;

// ---- time --------------------------------------------------------------------

/// Every wait of the link and of the firmware transfer. `standard()` holds
/// the system's values; tests and VOLKEN_BLE_TIME_SCALE (a factor in (0, 1])
/// shorten them all.
struct Timing {
  std::chrono::milliseconds is_connected{4000};
  std::chrono::milliseconds connect{12000};
  std::chrono::milliseconds discover_services{8000};
  std::chrono::milliseconds disconnect{5000};       // closing a link the engine lets go of
  std::chrono::milliseconds scan{8000};             // scan of ensure_connected
  std::chrono::milliseconds write{5000};            // payload write, primary and broadcast
  std::chrono::milliseconds telemetry_read{3000};
  std::chrono::milliseconds subscribe{10000};       // each StartNotify of subscribe_refresh
  /// Calls that have no time-out of their own (firmware writes, the
  /// scan-result read) end when the library answers, which it does within
  /// its own default of 25 s.
  std::chrono::milliseconds library_call{25000};
  std::chrono::milliseconds broadcast_scan{4000};   // scan of the broadcast discovery
  std::chrono::milliseconds broadcast_interval{15000};  // least time between two broadcast discoveries
  /// Least time before a unit that connected but failed the link's
  /// requirements (services that never resolve, no command characteristic,
  /// notifications refused) is connected again: the loop's tick.
  std::chrono::milliseconds unfit_retry{60000};
  ble_central::BackendWaits bluez;                  // BlueZ's object tree and scan calls
  FirmwareTiming firmware;                          // the 20 s ready and 45 s verify waits
  /// The monotonic clock of the broadcast spacing and the unfit-unit hold.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  static Timing standard() { return {}; }
  /// `standard()` scaled by VOLKEN_BLE_TIME_SCALE when it is set to a number in (0, 1].
  static Timing from_env();
  Timing scaled(double factor) const;
};

// ---- telemetry ---------------------------------------------------------------

/// The telemetry JSON of the unit: an object with `batt` (int32), `usb`,
/// `chg` (booleans) and optional `ver` (text), or the same values as an array
/// in that order. Other keys are ignored; duplicates and wrong types are not.
struct TelemetryWire {
  std::int32_t batt = 0;
  bool usb = false;
  bool chg = false;
  std::string ver;

  static std::expected<TelemetryWire, std::string> parse(std::string_view text);
};

struct UnitTelemetry {
  std::string firmware_version;
  std::int32_t battery = 0;
  bool on_power = false;
  bool charging = false;

  static UnitTelemetry from(const TelemetryWire& w) { return {w.ver, w.batt, w.usb, w.chg}; }
  bool operator==(const UnitTelemetry&) const = default;
};

/// The uptime the frozen-telemetry watch reads from a telemetry text: the
/// number after the last "\"up\":", found only when `up` is the last key.
std::optional<std::uint64_t> uptime_of(std::string_view text);

/// Bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// ---- shared slots ------------------------------------------------------------

/// A mutex-guarded optional value shared with the notification forwarders.
/// A store that fails part-way poisons the slot: it is never written again
/// and reads give nothing, so a half-written value is never seen.
template <class T>
class Slot {
 public:
  std::optional<T> load() const {
    std::lock_guard lock(m_);
    if (poisoned_) return std::nullopt;
    return value_;
  }
  void store(const T& v) noexcept {
    std::lock_guard lock(m_);
    if (poisoned_) return;
    try {
      value_ = v;
    } catch (...) {
      value_.reset();
      poisoned_ = true;
    }
  }
  void clear() noexcept {
    std::lock_guard lock(m_);
    if (!poisoned_) value_.reset();
  }
  bool poisoned() const {
    std::lock_guard lock(m_);
    return poisoned_;
  }
  /// Marks the slot poisoned (what a failed store does).
  void poison() noexcept {
    std::lock_guard lock(m_);
    value_.reset();
    poisoned_ = true;
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
  bool poisoned_ = false;
};

using TelemetrySlot = std::shared_ptr<Slot<UnitTelemetry>>;
using OtaReplySlot = std::shared_ptr<Slot<std::string>>;

// ---- refresh channel ---------------------------------------------------------

/// The unit's refresh requests, as empty messages on a bounded channel. The
/// channel is open while the receiver and at least one sender exist.
class RefreshChannel {
 public:
  struct State;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s);
    Sender(const Sender& o);
    Sender(Sender&& o) noexcept;
    Sender& operator=(Sender o) noexcept;
    ~Sender();
    /// Queues one message without waiting; false when full or closed.
    bool try_send();

   private:
    std::shared_ptr<State> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s);
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    /// Takes one message if one waits.
    bool try_recv();
    /// Waits up to `timeout` for a message (false: none came, or closed).
    bool recv_for(std::chrono::milliseconds timeout);
    /// Messages waiting.
    std::size_t pending() const;
    /// Called (from the sending thread) after every queued message, so an
    /// owner that waits on several events can wake up.
    void on_message(std::function<void()> wake);

   private:
    std::shared_ptr<State> s_;
  };

  static constexpr std::size_t kCapacity = 8;
  static std::pair<Sender, Receiver> create(std::size_t capacity = kCapacity);
};

// ---- files -------------------------------------------------------------------

/// ~/.config/zentrakeep/ble-address ("." standing in for a missing home folder).
std::filesystem::path cache_path();
/// The cached unit address, trimmed; nothing when missing, unreadable or empty.
std::optional<std::string> read_cached_mac();
/// Writes the address (creating the folders); failures are ignored.
void save_cached_mac(const std::string& address);
/// Deletes the cached address; failures are ignored.
void drop_cached_mac();
/// ~/Library/Application Support/VOLKEN/preferred-unit, trimmed and lower-cased;
/// nothing without a home folder, when missing or unreadable, or when empty.
std::optional<std::string> preferred_unit_hint();

// ---- peripherals -------------------------------------------------------------

/// The identifier text: the peripheral's 16-byte id in 8-4-4-4-12 lower case.
std::string identifier_text(const ble_central::Peripheral& p);
/// The address text: "0A:1B:2C:3D:4E:5F".
std::string address_text(const ble_central::Peripheral& p);
/// A unit: named exactly "VOLKEN Setup", or advertising the unit's service.
bool is_candidate(const ble_central::Properties& props);

// ---- the session -------------------------------------------------------------

/// The threads that forward the units' notifications: at most one per unit,
/// each ending when its stream does (the link drops, BlueZ goes away) or
/// when it is stopped. Ending the set closes every stream and waits for its
/// thread, so that no forwarder outlives the session that started it.
class Forwarders {
 public:
  Forwarders() = default;
  Forwarders(const Forwarders&) = delete;
  Forwarders& operator=(const Forwarders&) = delete;
  ~Forwarders();

  /// Runs `forward` on a thread of its own for `unit`; `stream` is what it
  /// reads. An earlier forwarder of the same unit is stopped first, and
  /// threads whose stream has ended are joined.
  void start(const PeripheralId& unit, std::shared_ptr<ble_central::NotificationStream> stream,
             std::function<void()> forward);
  /// Closes the unit's stream, if it has a forwarder, and waits for its thread.
  void stop(const PeripheralId& unit);
  /// Forwarders whose thread still runs.
  std::size_t running();

 private:
  struct Entry {
    PeripheralId unit;
    std::shared_ptr<ble_central::NotificationStream> stream;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  void reap_finished();
  static void finish(Entry& e);
  std::mutex m_;
  std::vector<Entry> entries_;
};

class BleSession {
 public:
  /// A session on the first adapter of the system's BlueZ.
  static BleResult<BleSession> create(Timing timing = Timing::from_env());
  /// A session on the first adapter of `manager` (a manager that failed to
  /// open is given as its error).
  static BleResult<BleSession> create(ble_central::Result<std::shared_ptr<ble_central::Manager>> manager,
                                      Timing timing);

  /// Connects (connect time-out) and discovers the services (discovery
  /// time-out). A link whose services do not resolve is closed again.
  BleResult<void> try_connect(ble_central::Peripheral& p);
  /// The primary is there and the library says it is connected.
  bool is_connected();
  /// Makes sure a connected primary is there: the live primary, else the
  /// cached address, else a scan. A unit taken must meet the link's
  /// requirements (services resolved, a command characteristic); one that
  /// does not is closed again, and for `Timing::unfit_retry` it is not
  /// connected again: asking for it gives the same error at once.
  /// This is the only operation that connects the primary; every other one
  /// works on the primary as it is (runtime/unit_link.h owns the link).
  BleResult<void> ensure_connected();
  BleResult<PeripheralPtr> find_by_address(const std::string& address);
  BleResult<PeripheralPtr> scan_for_device();
  void remember_unit(const PeripheralId& id);
  /// Lets go of the primary (its link is closed) and resets the
  /// frozen-telemetry watch.
  void forget_primary();

  /// Writes `bytes` to the primary, then to the broadcast units, then reads
  /// every unit's telemetry. The result is that of the primary write; without
  /// a primary it is `DeviceNotFound` and nothing is written.
  BleResult<void> write_payload(std::span<const std::uint8_t> bytes);
  BleResult<void> write_payload(std::string_view bytes);
  /// One write with response to a unit's command characteristic.
  BleResult<void> write_to(ble_central::Peripheral& p, std::span<const std::uint8_t> bytes);
  void discover_extras();
  std::vector<PeripheralPtr> scan_all();
  std::optional<UnitTelemetry> last_telemetry() const { return telemetry_->load(); }

  /// Subscribes to the primary's refresh, telemetry and firmware-reply
  /// notifications and starts its forwarder thread with `refresh`, in place
  /// of any earlier one of the same unit. Without a primary: `DeviceNotFound`.
  /// A failed subscription lets go of the unit; one that refuses
  /// notifications (not supported, not permitted) is held back as unfit.
  BleResult<void> subscribe_refresh(RefreshChannel::Sender refresh);

  /// Sends a firmware image to the primary over the firmware-data
  /// characteristic, between the unit's ready reply and its verdict
  /// (ble_session_firmware.cpp; the waits of `Timing::firmware`). Without a
  /// primary: `DeviceNotFound`.
  BleResult<void> send_firmware(std::span<const std::uint8_t> image, const std::string& md5);

  /// The value of the primary's scan-result characteristic.
  BleResult<std::vector<std::uint8_t>> read_scan();

  // For the firmware transfer and the status file.
  const PeripheralPtr& primary() const { return primary_; }
  const std::vector<PeripheralPtr>& broadcast() const { return broadcast_; }
  const std::vector<PeripheralId>& known_units() const { return known_units_; }
  const TelemetrySlot& telemetry_slot() const { return telemetry_; }
  const OtaReplySlot& ota_reply() const { return ota_reply_; }
  const Timing& timing() const { return timing_; }
  std::optional<std::uint64_t> last_uptime() const { return last_uptime_; }
  std::uint32_t identical_reads() const { return identical_reads_; }
  /// Notification forwarders still running.
  std::size_t forwarders_running() const { return forwarders_->running(); }

 private:
  BleSession(std::shared_ptr<ble_central::Manager> manager, std::shared_ptr<ble_central::Adapter> adapter,
             Timing timing);
  void read_telemetry(ble_central::Peripheral& target, bool is_primary);
  void watch_uptime(std::string_view text);
  /// Scans for `window` over every LE advertisement and returns the units
  /// heard in it that pass the candidate test.
  BleResult<std::vector<PeripheralPtr>> scan_candidates(std::chrono::milliseconds window);
  /// Closes a unit's link (a failure is ignored), so that the next connect
  /// makes a new one instead of taking a stale link for a live one.
  void disconnect(ble_central::Peripheral& p);
  /// Lets go of the primary: stops its forwarder, closes its link, drops it.
  void drop_primary();
  /// Connects a unit found by the cached address or a scan and checks the
  /// link's requirements; a unit that fails them is closed and held back.
  BleResult<void> take(ble_central::Peripheral& p);
  /// The error a unit gave when it last failed the link's requirements,
  /// while it is held back for that.
  std::optional<BleError> held(const PeripheralId& id);
  void hold(const PeripheralId& id, const BleError& why);

  std::shared_ptr<ble_central::Manager> manager_;
  std::shared_ptr<ble_central::Adapter> adapter_;
  Timing timing_;
  PeripheralPtr primary_;
  std::vector<PeripheralPtr> broadcast_;
  std::vector<PeripheralId> known_units_;
  TelemetrySlot telemetry_ = std::make_shared<Slot<UnitTelemetry>>();
  OtaReplySlot ota_reply_ = std::make_shared<Slot<std::string>>();
  std::optional<std::uint64_t> last_uptime_;
  std::uint32_t identical_reads_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_broadcast_scan_;
  bool broadcast_scanned_ = false;
  struct Hold {
    PeripheralId unit;
    std::chrono::steady_clock::time_point until;
    BleError why;
  };
  std::vector<Hold> held_;
  // Last, so that its threads are stopped before anything else goes.
  std::unique_ptr<Forwarders> forwarders_ = std::make_unique<Forwarders>();
};

}  // namespace ble
