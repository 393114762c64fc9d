// The BlueZ backend of the Bluetooth LE central against the fake BlueZ.
#include "platform/ble_central.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testsupport/bluez_fixture.h"

using namespace std::chrono_literals;
using namespace nlohmann::literals;
using ble_central::Duration;
using testsupport::FakeBluez;
using testsupport::unit_uuid;

namespace {

const std::string kUnit = "C0:FF:EE:00:00:01";

std::shared_ptr<ble_central::Adapter> first_adapter(FakeBluez& fake) {
  auto manager = ble_central::open_bluez(fake.bus_address());
  EXPECT_TRUE(manager.has_value());
  auto adapters = (*manager)->adapters();
  EXPECT_TRUE(adapters.has_value());
  EXPECT_EQ(adapters->size(), 1u);
  return adapters->at(0);
}

std::shared_ptr<ble_central::Peripheral> find(ble_central::Adapter& adapter, const std::string& address) {
  auto all = adapter.peripherals();
  if (!all) return nullptr;
  for (auto& p : *all)
    if (p->address() == address) return p;
  return nullptr;
}

/// The last two digits of each address, in the list's order.
std::string endings(const ble_central::Result<std::vector<std::shared_ptr<ble_central::Peripheral>>>& list) {
  std::string out;
  if (!list) return "error: " + list.error().text;
  for (auto& p : *list) out += (out.empty() ? "" : " ") + p->address().substr(15);
  return out;
}

/// Asks `holds` every 5 ms until it answers true or `limit` has passed; its
/// last answer. The mirror takes BlueZ's signals in on the bus's own thread,
/// one at a time, so a state that follows several signals shows up a little
/// after the first of them has been seen.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(BleCentral, ScanConnectWriteReadAndNotify) {
  FakeBluez fake(R"({"units": [{"address": "C0:FF:EE:00:00:01", "discover_delay_ms": 10}]})"_json);
  auto adapter = first_adapter(fake);
  EXPECT_EQ(find(*adapter, kUnit), nullptr);  // not known before the scan

  ASSERT_TRUE(adapter->start_scan({unit_uuid(1)}).has_value());
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(adapter->stop_scan().has_value());
  EXPECT_EQ(fake.discovery_filter(), (nlohmann::json{{"UUIDs", {unit_uuid(1)}}, {"Transport", "le"}}));
  auto unit = find(*adapter, kUnit);
  ASSERT_NE(unit, nullptr);
  auto props = unit->properties();
  ASSERT_TRUE(props && *props);
  EXPECT_EQ((*props)->local_name, "VOLKEN");
  EXPECT_EQ((*props)->services, std::vector<std::string>{unit_uuid(1)});
  EXPECT_EQ(ble_central::id_text(unit->id()), ble_central::id_text(ble_central::derive_id("00:01:02:03:04:05", kUnit)));

  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  EXPECT_TRUE(unit->is_connected(1000ms).value_or(false));
  EXPECT_TRUE(unit->has_characteristic(unit_uuid(2)));
  EXPECT_EQ(unit->characteristics().size(), 6u);

  const std::string payload = R"({"a":1})";
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  ASSERT_TRUE(unit->write(unit_uuid(2), bytes, 1000ms).has_value());
  EXPECT_EQ(fake.writes_to(kUnit, 2), std::vector<std::string>{payload});

  auto read = unit->read(unit_uuid(6), 1000ms);
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(std::string(read->begin(), read->end()).find("\"batt\":87"), std::string::npos);

  ASSERT_TRUE(unit->subscribe(unit_uuid(4), 1000ms).has_value());
  auto stream = unit->notifications();
  ASSERT_TRUE(stream.has_value());
  fake.notify(kUnit, 4, "x");
  auto n = (*stream)->next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->uuid, unit_uuid(4));
  EXPECT_EQ(std::string(n->value.begin(), n->value.end()), "x");

  // A dropped link ends the stream and shows as not connected.
  fake.drop_link(kUnit);
  EXPECT_FALSE((*stream)->next().has_value());
  EXPECT_FALSE(unit->is_connected(1000ms).value_or(true));
  EXPECT_FALSE(unit->write(unit_uuid(2), bytes, 1000ms).has_value());
}

TEST(BleCentral, ScanListsOnlyWhatItHeardThroughTheFilter) {
  // 01: remembered by BlueZ but out of reach; 02: advertises the service;
  // 03: in set-up mode, advertises only its name; 04: remembered and in reach.
  FakeBluez fake(R"({"units": [
      {"address": "C0:FF:EE:00:00:01", "known": true, "in_reach": false},
      {"address": "C0:FF:EE:00:00:02"},
      {"address": "C0:FF:EE:00:00:03", "service": false, "name": "VOLKEN Setup"},
      {"address": "C0:FF:EE:00:00:04", "known": true}]})"_json);
  auto adapter = first_adapter(fake);
  EXPECT_EQ(endings(adapter->peripherals()), "01 04");
  EXPECT_EQ(endings(adapter->discovered()), "");

  auto scan = [&](const std::vector<std::string>& services) {
    EXPECT_TRUE(adapter->start_scan(services).has_value());
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(adapter->stop_scan().has_value());
    return endings(adapter->discovered());
  };
  // A service filter hides the unit that advertises only its name.
  EXPECT_EQ(scan({unit_uuid(1)}), "02 04");
  EXPECT_EQ(endings(adapter->peripherals()), "01 02 04");
  // Without UUIDs every LE advertisement is heard; the remembered absent
  // unit still is not, although BlueZ lists it.
  EXPECT_EQ(scan({}), "02 03 04");
  EXPECT_EQ(fake.discovery_filter(), (nlohmann::json{{"Transport", "le"}}));
  EXPECT_EQ(endings(adapter->peripherals()), "01 02 03 04");
  auto setup = find(*adapter, "C0:FF:EE:00:00:03");
  auto props = setup->properties();
  ASSERT_TRUE(props && *props);
  EXPECT_EQ((*props)->local_name, "VOLKEN Setup");
  EXPECT_TRUE((*props)->services.empty());

  // A connected unit no longer advertises, yet it is present: the next scan
  // lists it, also through a filter it would not pass.
  ASSERT_TRUE(setup->connect(2000ms).has_value());
  EXPECT_EQ(scan({unit_uuid(1)}), "02 03 04");
  // The absent unit cannot be connected.
  auto absent = find(*adapter, "C0:FF:EE:00:00:01");
  auto c = absent->connect(2000ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "org.bluez.Error.Failed: le-connection-abort-by-local");
}

TEST(BleCentral, DisconnectClosesTheLinkForReal) {
  FakeBluez fake(R"({"units": [{"address": "C0:FF:EE:00:00:01", "known": true}]})"_json);
  auto adapter = first_adapter(fake);
  auto unit = find(*adapter, kUnit);
  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  auto stream = unit->notifications();
  ASSERT_TRUE(stream.has_value());

  ASSERT_TRUE(unit->disconnect(1000ms).has_value());
  EXPECT_FALSE(unit->is_connected(1000ms).value_or(true));
  EXPECT_FALSE((*stream)->next().has_value());  // the stream ends with the link
  EXPECT_TRUE(unit->disconnect(1000ms).has_value());  // no link: nothing to do

  // The next connect makes a new link.
  fake.clear_events();
  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  EXPECT_EQ(fake.events(), (std::vector<std::string>{"Connect " + kUnit}));
}

TEST(BleCentral, ErrorsAndTimeouts) {
  FakeBluez fake(R"({"units": [
      {"address": "C0:FF:EE:00:00:01", "known": true, "read_delay_ms": 600},
      {"address": "C0:FF:EE:00:00:02", "known": true, "connect_error": "le-connection-abort-by-local"},
      {"address": "C0:FF:EE:00:00:03", "known": true, "resolve": false}]})"_json);
  auto adapter = first_adapter(fake);

  auto refused = find(*adapter, "C0:FF:EE:00:00:02");
  ASSERT_NE(refused, nullptr);
  auto c = refused->connect(2000ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(c.error().is_timeout());
  EXPECT_EQ(c.error().text, "org.bluez.Error.Failed: le-connection-abort-by-local");

  auto unresolved = find(*adapter, "C0:FF:EE:00:00:03");
  ASSERT_TRUE(unresolved->connect(2000ms).has_value());
  auto d = unresolved->discover_services(200ms);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().is_timeout());

  auto slow = find(*adapter, kUnit);
  ASSERT_TRUE(slow->connect(2000ms).has_value());
  ASSERT_TRUE(slow->discover_services(2000ms).has_value());
  auto start = std::chrono::steady_clock::now();
  auto r = slow->read(unit_uuid(6), 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(slow->write(unit_uuid(9), {}, 200ms).has_value());  // not in the profile

  // What the characteristic's flags and ATT's 512-byte value cap refuse
  // comes back as BlueZ's error (the slow read above may still hold the
  // fake, hence the longer waits).
  const std::vector<uint8_t> one(1, '0'), at_cap(512, '0'), over_cap(513, '0');
  auto telemetry_write = slow->write(unit_uuid(6), one, 2000ms);
  ASSERT_FALSE(telemetry_write.has_value());
  EXPECT_EQ(telemetry_write.error().text, "org.bluez.Error.NotPermitted: Write not permitted");
  auto command_read = slow->read(unit_uuid(2), 2000ms);
  ASSERT_FALSE(command_read.has_value());
  EXPECT_EQ(command_read.error().text, "org.bluez.Error.NotPermitted: Read not permitted");
  EXPECT_TRUE(slow->write(unit_uuid(2), at_cap, 2000ms).has_value());
  auto too_long = slow->write(unit_uuid(2), over_cap, 2000ms);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text, "org.bluez.Error.InvalidArguments: Invalid Length");
  EXPECT_EQ(fake.writes_to(kUnit, 2), std::vector<std::string>{std::string(512, '0')});
}

TEST(BleCentral, NoAdapterNoBlueZNoBus) {
  FakeBluez no_adapter(R"({"adapter": false})"_json);
  auto m = ble_central::open_bluez(no_adapter.bus_address());
  ASSERT_TRUE(m.has_value());
  auto list = (*m)->adapters();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  // A bus on which nobody owns org.bluez.
  testsupport::Background bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  auto address = bus.read_line();
  ASSERT_TRUE(address.has_value());
  auto empty = ble_central::open_bluez(*address);
  ASSERT_TRUE(empty.has_value());
  auto none = (*empty)->adapters();
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().text.find("ServiceUnknown"), std::string::npos) << none.error().text;

  auto no_bus = ble_central::open_bluez("unix:path=/nonexistent/volken-no-bus");
  ASSERT_FALSE(no_bus.has_value());
  EXPECT_FALSE(no_bus.error().text.empty());
}

TEST(BleCentral, IdentifierIsStableUuidText) {
  auto a = ble_central::derive_id("00:01:02:03:04:05", "C0:FF:EE:00:00:01");
  EXPECT_EQ(a, ble_central::derive_id("00:01:02:03:04:05", "c0:ff:ee:00:00:01"));
  EXPECT_NE(a, ble_central::derive_id("00:01:02:03:04:06", "C0:FF:EE:00:00:01"));
  EXPECT_NE(a, ble_central::derive_id("00:01:02:03:04:05", "C0:FF:EE:00:00:02"));
  auto text = ble_central::id_text(a);
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-');
  EXPECT_EQ(text[14], '8');  // version nibble
}

TEST(BleCentral, LostBusEndsStreams) {
  auto fake = std::make_unique<FakeBluez>(R"({"units": [{"address": "C0:FF:EE:00:00:01", "known": true}]})"_json);
  auto adapter = first_adapter(*fake);
  auto unit = find(*adapter, kUnit);
  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  auto stream = unit->notifications();
  ASSERT_TRUE(stream.has_value());
  std::optional<ble_central::Notification> got{ble_central::Notification{}};
  std::thread reader([&] { got = (*stream)->next(); });
  fake.reset();
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(unit->is_connected(1000ms).value_or(true));
}

namespace {

/// The next notification of a stream, or nothing after `limit` (the stream
/// is closed then, so that no reader is left blocked).
std::optional<std::string> next_value(ble_central::NotificationStream& stream, Duration limit = 2000ms) {
  std::optional<ble_central::Notification> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    got = stream.next();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && !done) std::this_thread::sleep_for(5ms);
  if (!done) stream.close();
  reader.join();
  if (!got) return std::nullopt;
  return std::string(got->value.begin(), got->value.end());
}

int count_of(const std::vector<std::string>& events, const std::string& e) {
  return static_cast<int>(std::count(events.begin(), events.end(), e));
}

}  // namespace

TEST(BleCentral, LinkOutlivesTheProcessThatMadeItAndCountsAsPresent) {
  FakeBluez fake(R"({"units": [{"address": "C0:FF:EE:00:00:01", "known": true}]})"_json);
  {
    // An earlier engine: it connects, subscribes, starts a scan and ends
    // without closing anything.
    auto adapter = first_adapter(fake);
    auto unit = find(*adapter, kUnit);
    ASSERT_TRUE(unit->connect(2000ms).has_value());
    ASSERT_TRUE(unit->discover_services(2000ms).has_value());
    ASSERT_TRUE(unit->subscribe(unit_uuid(4), 1000ms).has_value());
    ASSERT_TRUE(adapter->start_scan({}).has_value());
  }
  std::this_thread::sleep_for(100ms);  // BlueZ sees that client leave the bus

  auto adapter = first_adapter(fake);
  auto unit = find(*adapter, kUnit);
  ASSERT_NE(unit, nullptr);
  EXPECT_TRUE(unit->is_connected(1000ms).value_or(false));
  // The earlier scan ended with its client: this one starts, and although the
  // connected unit does not advertise, it is present.
  ASSERT_TRUE(adapter->start_scan({unit_uuid(1)}).has_value());
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(adapter->stop_scan().has_value());
  EXPECT_EQ(endings(adapter->discovered()), "01");
  EXPECT_FALSE(adapter->stop_scan().has_value());  // no scan of ours runs

  // Taking it over makes no new link.
  fake.clear_events();
  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  EXPECT_EQ(count_of(fake.events(), "Connect " + kUnit), 0);

  // The earlier client's subscription ended with it: nothing is notified
  // until this one subscribes.
  auto stream = unit->notifications();
  ASSERT_TRUE(stream.has_value());
  fake.notify(kUnit, 4, "lost");
  ASSERT_TRUE(unit->subscribe(unit_uuid(4), 1000ms).has_value());
  fake.notify(kUnit, 4, "seen");
  EXPECT_EQ(next_value(**stream), "seen");
}

TEST(BleCentral, SubscriptionCarriesOverAReconnectButTheStreamDoesNot) {
  FakeBluez fake(R"({"units": [{"address": "C0:FF:EE:00:00:01", "known": true}]})"_json);
  auto adapter = first_adapter(fake);
  auto unit = find(*adapter, kUnit);
  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  ASSERT_TRUE(unit->subscribe(unit_uuid(4), 1000ms).has_value());
  ASSERT_TRUE(unit->subscribe(unit_uuid(4), 1000ms).has_value());  // again: the session is there
  auto first = unit->notifications();
  ASSERT_TRUE(first.has_value());

  fake.drop_link(kUnit);
  EXPECT_EQ(next_value(**first), std::nullopt);  // the stream ended with the link
  // The session waits for the next link: BlueZ answers a repeated
  // StartNotify InProgress meanwhile, which is the subscription being there.
  fake.clear_events();
  EXPECT_TRUE(unit->subscribe(unit_uuid(4), 1000ms).has_value());
  // A new one made now holds for the next link too.
  EXPECT_TRUE(unit->subscribe(unit_uuid(6), 1000ms).has_value());
  EXPECT_EQ(fake.events(), (std::vector<std::string>{"StartNotify " + kUnit + " 0004", "StartNotify " + kUnit + " 0006"}));

  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  auto second = unit->notifications();
  ASSERT_TRUE(second.has_value());
  // Notifications flow again without a new StartNotify, but only to a
  // stream opened on the new link.
  fake.notify(kUnit, 4, "after");
  EXPECT_EQ(next_value(**second), "after");
  fake.notify(kUnit, 6, "made while down");
  EXPECT_EQ(next_value(**second), "made while down");
  EXPECT_TRUE(unit->subscribe(unit_uuid(4), 1000ms).has_value());
}

TEST(BleCentral, FrozenBlueZIsATimeOutNotAnAnswerFromTheMirror) {
  FakeBluez fake(R"({"units": [{"address": "C0:FF:EE:00:00:01", "known": true}]})"_json);
  auto adapter = first_adapter(fake);
  auto unit = find(*adapter, kUnit);
  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());

  fake.freeze();
  auto start = std::chrono::steady_clock::now();
  auto c = unit->is_connected(300ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is_timeout()) << c.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // Nor does a connect take the mirror's word for the link.
  auto r = unit->connect(300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout());
  fake.thaw();

  // Nothing was cancelled meanwhile: the link is still up.
  EXPECT_TRUE(unit->is_connected(1000ms).value_or(false));
  const auto events = fake.events();
  EXPECT_EQ(count_of(events, "Disconnect " + kUnit), 0);
  EXPECT_EQ(count_of(events, "Connect " + kUnit), 1);
}

TEST(BleCentral, AdapterPluggedInAgainUnderANewPathIsFollowed) {
  FakeBluez fake(R"({"units": [{"address": "C0:FF:EE:00:00:01", "known": true},
                               {"address": "C0:FF:EE:00:00:02"}]})"_json);
  auto manager = ble_central::open_bluez(fake.bus_address());
  ASSERT_TRUE(manager.has_value());
  auto adapter = (*manager)->adapters()->at(0);
  auto unit = find(*adapter, kUnit);
  ASSERT_TRUE(unit->connect(2000ms).has_value());
  ASSERT_TRUE(unit->discover_services(2000ms).has_value());
  auto stream = unit->notifications();
  ASSERT_TRUE(stream.has_value());

  fake.remove_adapter();
  EXPECT_EQ(next_value(**stream), std::nullopt);  // the device went with its adapter
  auto gone = unit->is_connected(1000ms);
  ASSERT_TRUE(gone.has_value()) << gone.error().text;
  EXPECT_FALSE(*gone);
  // The adapter's own removal comes after those of its devices.
  EXPECT_TRUE(eventually([&] { return (*manager)->adapters()->empty(); }));
  EXPECT_EQ(endings(adapter->peripherals()), "");
  auto none = adapter->start_scan({});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().text.find("UnknownObject"), std::string::npos) << none.error().text;

  fake.add_adapter("hci1");
  // The old handle scans on the new adapter and finds both units under it;
  // the one connected before is remembered by BlueZ (exported after the
  // adapter itself).
  EXPECT_TRUE(eventually([&] { return endings(adapter->peripherals()) == "01"; })) << endings(adapter->peripherals());
  ASSERT_EQ((*manager)->adapters()->size(), 1u);
  ASSERT_TRUE(adapter->start_scan({}).has_value());
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(adapter->stop_scan().has_value());
  EXPECT_EQ(endings(adapter->discovered()), "01 02");
  auto again = find(*adapter, kUnit);
  ASSERT_NE(again, nullptr);
  // Same adapter address: the same identifier.
  EXPECT_EQ(again->id(), unit->id());
  ASSERT_TRUE(again->connect(2000ms).has_value());
  ASSERT_TRUE(again->discover_services(2000ms).has_value());
  const std::string payload = "x";
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  ASSERT_TRUE(again->write(unit_uuid(2), bytes, 1000ms).has_value());
  EXPECT_EQ(fake.writes_to(kUnit, 2), std::vector<std::string>{"x"});
}
