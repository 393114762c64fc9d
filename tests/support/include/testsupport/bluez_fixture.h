#pragma once
// A private D-Bus bus with the fake BlueZ of tests/fakes/bluez_unit.py on it,
// for tests that talk Bluetooth LE to fake VOLKEN units. Point the code under
// test at `bus_address()`, or make it a child process's system bus with
// `TestHome::use_system_bus(bus_address())` (a TestHome without it has a
// system bus that leads nowhere). Bus and fake stop when the object goes away.
//
// The configuration is the JSON object that bluez_unit.py documents:
//   {"adapter": true, "units": [{"address": "C0:FF:EE:00:00:01", "known": true}]}

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/process.h"

namespace testsupport {

/// The full UUID of a unit profile entry by its last digit (1 service, 2 command, ...).
std::string unit_uuid(int n);

class FakeBluez {
 public:
  struct Write {
    std::string uuid;
    std::string data;  // the bytes written
  };

  explicit FakeBluez(const nlohmann::json& config = nlohmann::json::object());
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  const std::string& bus_address() const { return address_; }
  /// DBUS_SYSTEM_BUS_ADDRESS for a child process.
  std::map<std::string, std::optional<std::string>> env() const;

  /// Merges unit knobs (see bluez_unit.py) at run time.
  void set_unit(const std::string& address, const nlohmann::json& knobs);
  void add_unit(const nlohmann::json& knobs);
  /// Every write the unit accepted, in order.
  std::vector<Write> writes(const std::string& address);
  /// Only the writes to one characteristic (by last digit).
  std::vector<std::string> writes_to(const std::string& address, int characteristic);
  void clear_writes(const std::string& address);
  /// A notification on the characteristic with the given last digit.
  void notify(const std::string& address, int characteristic, const std::string& value);
  void drop_link(const std::string& address);
  void remove_unit(const std::string& address);
  /// The adapter goes away with its devices (as a USB adapter pulled out).
  void remove_adapter();
  /// An adapter appears at /org/bluez/<name> ("hci1"), with the configured
  /// address unless one is given; the units BlueZ remembers come with it.
  void add_adapter(const std::string& name, const std::string& address = "");
  /// Stops (SIGSTOP) or resumes (SIGCONT) the fake, as a frozen bluetoothd:
  /// the bus stays, calls to org.bluez get no answer meanwhile.
  void freeze();
  void thaw();
  /// The discovery filter of the running or the last discovery:
  /// {"UUIDs": [...], "Transport": "le"}, or null before any.
  nlohmann::json discovery_filter();
  /// The fake's log of BlueZ calls: "StartDiscovery", "Connect <addr>",
  /// "WriteValue <addr> 0002", "ReadValue <addr> 0006", "StartNotify <addr> 0004", ...
  std::vector<std::string> events();
  void clear_events();

 private:
  struct Control;
  std::unique_ptr<Background> fake_;
  std::string address_;
  std::unique_ptr<Control> control_;
  bool frozen_ = false;
};

}  // namespace testsupport
