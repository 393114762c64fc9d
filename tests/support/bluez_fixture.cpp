/*
 * Runs the fake BlueZ script as a child process on a bus of its own and steers it over that bus.
 * The constructor starts the process and reads two lines from it: first the bus address, then
 * "READY". It then opens a connection and a proxy on "/". Every control method calls a method of
 * the mock interface through that proxy. Freezing is tracked in a flag, so the destructor can
 * resume a stopped fake before the control connection and then the process are released.
 */
#include "testsupport/bluez_fixture.h"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <stdexcept>

#include <fmt/format.h>

namespace testsupport {

namespace {
constexpr const char* kMock = "org.bluez.Mock";
}

// The digit goes in as twelve lowercase hex digits, e.g. 2 gives "…-000000000002" and 31 gives
// "…-00000000001f".
std::string unit_uuid(int n) { return fmt::format("514d5754-4465-7669-6365-{:012x}", n); }

struct FakeBluez::Control {
  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sdbus::IProxy> root;
};

FakeBluez::FakeBluez(const nlohmann::json& config) {
  // The fake runs its own bus, so that both go away with it (also when a
  // test crashes and nothing here is destroyed).
  fake_ = std::make_unique<Background>(std::vector<std::string>{
      "/usr/bin/python3", std::string(VOLKEN_FAKES_DIR) + "/bluez_unit.py", "--own-bus", "--config", config.dump()});
  // The first line must start with "BUS ", and the rest of it is the address. Each of the two
  // reads waits up to 20 seconds, and a missing or wrong line throws.
  auto bus = fake_->read_line(std::chrono::milliseconds(20000));
  if (!bus || bus->rfind("BUS ", 0) != 0) throw std::runtime_error("bluez_unit.py started no bus");
  address_ = bus->substr(4);
  auto ready = fake_->read_line(std::chrono::milliseconds(20000));
  if (!ready || *ready != "READY") throw std::runtime_error("bluez_unit.py did not start");

  control_ = std::make_unique<Control>();
  // The connection is made to the fake's address, not to the session bus. The proxy targets the
  // "org.bluez" name at "/".
  control_->conn = sdbus::createSessionBusConnectionWithAddress(address_);
  control_->root = sdbus::createProxy(*control_->conn, "org.bluez", "/");
}

FakeBluez::~FakeBluez() {
  thaw();  // a stopped fake would not end on SIGTERM
  // Drops the proxy and connection while the fake is still running.
  control_.reset();
  fake_.reset();
}

std::map<std::string, std::optional<std::string>> FakeBluez::env() const {
  return {{"DBUS_SYSTEM_BUS_ADDRESS", address_}};
}

void FakeBluez::set_unit(const std::string& address, const nlohmann::json& knobs) {
  control_->root->callMethod("SetUnit").onInterface(kMock).withArguments(address, knobs.dump());
}

void FakeBluez::add_unit(const nlohmann::json& knobs) {
  control_->root->callMethod("AddUnit").onInterface(kMock).withArguments(knobs.dump());
}

std::vector<FakeBluez::Write> FakeBluez::writes(const std::string& address) {
  // Each write comes back as a (UUID, bytes) pair, and the bytes are copied into a string
  // unchanged.
  std::vector<sdbus::Struct<std::string, std::vector<uint8_t>>> raw;
  control_->root->callMethod("GetWrites").onInterface(kMock).withArguments(address).storeResultsTo(raw);
  std::vector<Write> out;
  for (auto& w : raw) {
    const auto& bytes = w.get<1>();
    out.push_back({w.get<0>(), std::string(bytes.begin(), bytes.end())});
  }
  return out;
}

std::vector<std::string> FakeBluez::writes_to(const std::string& address, int characteristic) {
  std::vector<std::string> out;
  // Asks the fake for all writes, then keeps only those whose UUID equals the full UUID built from
  // the digit.
  for (auto& w : writes(address))
    if (w.uuid == unit_uuid(characteristic)) out.push_back(w.data);
  return out;
}

void FakeBluez::clear_writes(const std::string& address) {
  control_->root->callMethod("ClearWrites").onInterface(kMock).withArguments(address);
}

void FakeBluez::notify(const std::string& address, int characteristic, const std::string& value) {
  std::vector<uint8_t> bytes(value.begin(), value.end());
  control_->root->callMethod("Notify").onInterface(kMock).withArguments(address, unit_uuid(characteristic), bytes);
}

void FakeBluez::drop_link(const std::string& address) {
  control_->root->callMethod("DropLink").onInterface(kMock).withArguments(address);
}

nlohmann::json FakeBluez::discovery_filter() {
  std::string text;
  control_->root->callMethod("GetDiscoveryFilter").onInterface(kMock).storeResultsTo(text);
  // Throws if the fake's text is not valid JSON.
  return nlohmann::json::parse(text);
}

void FakeBluez::remove_unit(const std::string& address) {
  control_->root->callMethod("RemoveUnit").onInterface(kMock).withArguments(address);
}

void FakeBluez::remove_adapter() { control_->root->callMethod("RemoveAdapter").onInterface(kMock); }

void FakeBluez::add_adapter(const std::string& name, const std::string& address) {
  control_->root->callMethod("AddAdapter").onInterface(kMock).withArguments(name, address);
}

void FakeBluez::freeze() {
  fake_->signal(SIGSTOP);
  frozen_ = true;
}

void FakeBluez::thaw() {
  // Does nothing unless freeze() ran, so calling it twice, or from the destructor, sends no
  // signal.
  if (!frozen_) return;
  fake_->signal(SIGCONT);
  frozen_ = false;
}

std::vector<std::string> FakeBluez::events() {
  std::vector<std::string> out;
  control_->root->callMethod("GetEvents").onInterface(kMock).storeResultsTo(out);
  return out;
}

void FakeBluez::clear_events() { control_->root->callMethod("ClearEvents").onInterface(kMock); }

}  // namespace testsupport
