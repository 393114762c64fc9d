// The engine's Bluetooth LE link: texts and files, finding and connecting the
// unit, payload writes with broadcast units and telemetry, and notifications,
// against fake units on the fake BlueZ.
#include "link/ble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testsupport/bluez_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using namespace std::chrono_literals;
using namespace nlohmann::literals;
using ble::BleError;
using ble::BleSession;
using testing::HasSubstr;
using testing::Not;
using testsupport::FakeBluez;

namespace {

// Addresses of the two fake units. Where both are offered, kA is listed first and has the lower
// address, so a test that ends on kB shows that a rule (hint, reach, broadcast) made the choice.
const std::string kA = "C0:FF:EE:00:00:01";
const std::string kB = "C0:FF:EE:00:00:02";

// Copies the bytes one by one into a string, with no UTF-8 check, so a scan result can be compared
// with a literal.
std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Counts exact matches in the fake's event log, such as "Connect " + kA. Tests use it to prove
// that a step ran once, twice or not at all.
int count_of(const std::vector<std::string>& events, const std::string& e) {
  return static_cast<int>(std::count(events.begin(), events.end(), e));
}

/// A home of the test's own, a fake BlueZ and a session with short waits
/// and a clock the test moves by hand.
class Link : public testing::Test {
 protected:
  // Replaces both the fake BlueZ and the session, so one test can run several setups in turn. Each
  // new fake starts with an empty event log.
  void start(const nlohmann::json& config) {
    fake_ = std::make_unique<FakeBluez>(config);
    // The session gets the waits from timing(), including its hand-moved clock, so every hold and
    // interval in these tests depends only on advance().
    auto s = BleSession::create(ble_central::open_bluez(fake_->bus_address()), timing());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    session_.emplace(std::move(*s));
  }

  // The 1000 ms limits for connect, discovery, writes and reads lie below the 1500 ms delays that
  // some tests give the fake, so those tests end in a timeout. The 150 ms scans keep each
  // discovery short.
  ble::Timing timing() {
    ble::Timing t;
    t.is_connected = 1000ms;
    t.connect = 1000ms;
    t.discover_services = 1000ms;
    t.scan = 150ms;
    t.write = 1000ms;
    t.telemetry_read = 1000ms;
    t.broadcast_scan = 150ms;
    // The lambda holds its own copy of the shared pointer, so the counter stays alive for as long
    // as the session keeps the Timing.
    auto clock = clock_;
    // Session time is the counter read as milliseconds from the steady clock's epoch. Real sleeps
    // do not move it; only advance() does.
    t.now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->load())); };
    return t;
  }

  // Points the home at the test's own folder, so the cache and hint files the session reads and
  // writes are the test's own.
  void SetUp() override { home_.apply(); }
  // The session is released before the fake, so it closes its links and bus while the fake still
  // answers.
  void TearDown() override {
    session_.reset();
    fake_.reset();
  }

  // Moves only the session's clock. For example, advance(14s) adds 14000 to the counter.
  void advance(std::chrono::milliseconds d) { *clock_ += d.count(); }
  // Reads the cache file straight from disk, nullopt when it is absent, so tests check what the
  // session actually wrote rather than what it holds in memory.
  std::optional<std::string> cached() { return testsupport::read_file(home_ / ".config/zentrakeep/ble-address"); }
  // Writes the raw hint text; preferred_unit_hint trims and lowercases it, as CacheAndHintFiles
  // shows.
  void set_hint(const std::string& text) {
    testsupport::write_file(home_ / "Library/Application Support/VOLKEN/preferred-unit", text);
  }
  // An empty string when there is no primary, so EXPECT_EQ can compare the result with an address
  // in every case.
  std::string primary_address() { return session_->primary() ? session_->primary()->address() : ""; }

  /// The unit kA was let go of as stale: BlueZ was asked to close the link,
  /// and the next ensure_connected makes a new one.
  void expect_stale_link_replaced() {
    EXPECT_EQ(count_of(fake_->events(), "Disconnect " + kA), 1);
    // Clears the write delay that made kA stale, so the reconnect that follows can succeed.
    fake_->set_unit(kA, {{"write_delay_ms", 0}});
    // With the log cleared, the single Connect counted below can only come from the reconnect.
    fake_->clear_events();
    ASSERT_TRUE(session_->ensure_connected().has_value());
    EXPECT_EQ(count_of(fake_->events(), "Connect " + kA), 1);
    EXPECT_TRUE(session_->is_connected());
  }

  // Declared first, so it is destroyed last, after the session and the fake that use files under
  // it.
  testsupport::TestHome home_;
  // Starts at 1,000,000 ms. It is shared with every Timing that timing() builds, including those
  // of sessions that replace one another within a test.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::unique_ptr<FakeBluez> fake_;
  std::optional<BleSession> session_;
};

// Knobs such as known, in_reach, connect_delay_ms, write_error or telemetry shape the fake unit's
// behaviour. The address is set last, so it overrides any address given in the knobs.
nlohmann::json unit(const std::string& address, nlohmann::json knobs = nlohmann::json::object()) {
  knobs["address"] = address;
  return knobs;
}

// Wraps the list as {"units": [...]}, the shape that FakeBluez takes as its configuration.
nlohmann::json units(std::initializer_list<nlohmann::json> list) { return {{"units", list}}; }

}  // namespace

// ---- texts and records --------------------------------------------------------

TEST(BleText, ErrorDisplayTexts) {
  // Each error kind's display text. These are the exact strings that callers and later tests
  // compare against.
  struct Case {
    BleError e;
    const char* text;
  } cases[] = {
      {BleError::no_adapter(), "no bluetooth adapter found"},
      {BleError::device_not_found(), "device 'VOLKEN Setup' not found"},
      {BleError::connect_failed("connect timed out"), "connect failed: connect timed out"},
      {BleError::characteristic_missing("RX"), "characteristic RX missing"},
      {BleError::write_failed("write timed out (link dead)"), "GATT write failed: write timed out (link dead)"},
      {BleError::backend("x"), "BLE backend error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

// batt, usb and chg are required and ver is optional. Duplicate keys, wrong types, batt beyond
// int32, a null ver or invalid UTF-8 all make parsing fail. The array form is positional: [batt,
// usb, chg, ver]. The up field in the first case does not appear in UnitTelemetry.
TEST(BleText, TelemetryWireReading) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ble::UnitTelemetry> want;
  } cases[] = {
      {"object", R"({"batt":87,"usb":true,"chg":false,"ver":"1.4.2","up":12})", ble::UnitTelemetry{"1.4.2", 87, true, false}},
      {"no ver", R"({"batt":5,"usb":false,"chg":true})", ble::UnitTelemetry{"", 5, false, true}},
      {"array", R"([40,true,true,"2.0"])", ble::UnitTelemetry{"2.0", 40, true, true}},
      {"array without ver", R"([40,true,true])", ble::UnitTelemetry{"", 40, true, true}},
      {"batt only", R"({"batt":87})", std::nullopt},
      {"duplicate key", R"({"batt":87,"usb":true,"chg":false,"batt":3})", std::nullopt},
      {"wrong type", R"({"batt":"87","usb":true,"chg":false})", std::nullopt},
      {"batt beyond i32", R"({"batt":2147483648,"usb":true,"chg":false})", std::nullopt},
      {"ver null", R"({"batt":1,"usb":true,"chg":false,"ver":null})", std::nullopt},
      {"invalid utf-8", "{\"batt\":1,\"usb\":true,\"chg\":false,\"ver\":\"\xff\"}", std::nullopt},
      {"not json", "batt=87", std::nullopt},
  };
  // A case with no expected value must fail to parse. Otherwise the parse error is printed if
  // parsing fails.
  for (const auto& c : cases) {
    auto r = ble::TelemetryWire::parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(ble::UnitTelemetry::from(*r), *c.want) << c.name;
  }
}

// up is taken only when it is the last key. For example, {"a":{"up":1},"up": 7 } gives 7, while
// {"up":1000,"batt":87} gives nothing. The value is read as an unsigned 64-bit integer: it fails
// on -1 and when it overflows past 18446744073709551615. A bare number is read as the uptime
// itself.
TEST(BleText, UptimeIsReadOnlyWhenUpIsLast) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> up;
  } cases[] = {
      {R"({"batt":87,"usb":true,"chg":false,"up":1000})", 1000},
      {R"({"a":{"up":1},"up": 7 }})", 7},
      {R"({"up":+5})", 5},
      {R"({"up":1000,"batt":87})", std::nullopt},
      {R"({"up":-1})", std::nullopt},
      {R"({"up":18446744073709551615})", 18446744073709551615ull},
      {R"({"up":18446744073709551616})", std::nullopt},
      {"1234", 1234},
      {R"({"up":})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ble::uptime_of(c.text), c.up) << c.text;
}

// One U+FFFD is emitted per maximal ill-formed subpart. The truncated E2 82 yields one
// replacement. The surrogate ED A0 80 yields three, because ED cannot be followed by A0.
TEST(BleText, LossyUtf8ReplacesBrokenSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                // truncated sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(c.in.begin(), c.in.end());
    // The bytes go in as a vector, which is how they arrive from the unit.
    EXPECT_EQ(ble::lossy_utf8(b), c.out);
  }
}

// A device is a candidate when its name is exactly "VOLKEN Setup" (case-sensitive, with no suffix)
// or when it advertises the link's service UUID. Any other name or service is refused.
TEST(BleText, CandidateTest) {
  const std::string svc = ble::kServiceUuid;
  struct Case {
    std::optional<std::string> name;
    std::vector<std::string> services;
    bool candidate;
  } cases[] = {
      {"VOLKEN Setup", {}, true},
      {"volken setup", {}, false},
      {"VOLKEN Setup 2", {}, false},
      {std::nullopt, {svc}, true},
      {"other", {"0000180f-0000-1000-8000-00805f9b34fb"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ble::is_candidate({c.name, c.services}), c.candidate) << c.name.value_or("-");
}

// The address cache lives under .config/zentrakeep and the hint under the support folder. Both are
// read trimmed, and text that is only white space counts as nothing.
TEST_F(Link, CacheAndHintFiles) {
  EXPECT_EQ(ble::cache_path(), home_ / ".config/zentrakeep/ble-address");
  EXPECT_EQ(ble::read_cached_mac(), std::nullopt);
  // No folder exists yet under the fresh home, so this call must create them.
  ble::save_cached_mac("0A:1B:2C:3D:4E:5F");  // creates the folders
  EXPECT_EQ(cached(), "0A:1B:2C:3D:4E:5F");
  // Reading trims the surrounding white space but keeps the case.
  testsupport::write_file(ble::cache_path(), "  0a:1b:2c:3d:4e:5f\n");
  EXPECT_EQ(ble::read_cached_mac(), "0a:1b:2c:3d:4e:5f");
  testsupport::write_file(ble::cache_path(), " \n");
  EXPECT_EQ(ble::read_cached_mac(), std::nullopt);
  ble::drop_cached_mac();
  // Dropping a cache that is already gone is not an error.
  ble::drop_cached_mac();  // already gone: ignored
  EXPECT_FALSE(std::filesystem::exists(ble::cache_path()));

  EXPECT_EQ(ble::preferred_unit_hint(), std::nullopt);
  set_hint(" \t\n");
  EXPECT_EQ(ble::preferred_unit_hint(), std::nullopt);
  // The hint is trimmed and also lowercased, unlike the cached address.
  set_hint("  Desk-B7 \n");
  EXPECT_EQ(ble::preferred_unit_hint(), "desk-b7");
}

// A scale of 0.01 shrinks the default waits; scan goes from 8000 ms to 80 ms. Some waits do not
// follow that ratio exactly (for example ready_poll is 1 ms), so each is listed.
TEST(BleTiming, ScaleFromEnvironment) {
  setenv("VOLKEN_BLE_TIME_SCALE", "0.01", 1);
  auto t = ble::Timing::from_env();
  EXPECT_EQ(t.scan, 80ms);
  EXPECT_EQ(t.broadcast_interval, 150ms);
  EXPECT_EQ(t.disconnect, 50ms);
  EXPECT_EQ(t.unfit_retry, 600ms);
  EXPECT_EQ(t.subscribe, 100ms);
  EXPECT_EQ(t.library_call, 250ms);
  EXPECT_EQ(t.bluez.snapshot, 50ms);
  EXPECT_EQ(t.bluez.adapter_call, 50ms);
  EXPECT_EQ(t.firmware.ready_timeout, 200ms);
  EXPECT_EQ(t.firmware.ready_poll, 1ms);
  EXPECT_EQ(t.firmware.verify_timeout, 450ms);
  EXPECT_EQ(t.firmware.verify_poll, 3ms);
  // 0, 2, a non-number and a negative value are each refused, and the defaults are kept, so the
  // scan stays at 8000 ms.
  for (const char* bad : {"0", "2", "abc", "-1"}) {
    setenv("VOLKEN_BLE_TIME_SCALE", bad, 1);
    EXPECT_EQ(ble::Timing::from_env().scan, 8000ms) << bad;
  }
  // Later tests in the process must see the unscaled defaults.
  unsetenv("VOLKEN_BLE_TIME_SCALE");
}

// ---- session creation ---------------------------------------------------------

TEST(BleSessionCreate, WithoutAdapterBlueZOrBus) {
  // BlueZ answers on the bus but offers no adapter; the dedicated no_adapter text comes back.
  FakeBluez no_adapter(R"({"adapter": false})"_json);
  auto a = BleSession::create(ble_central::open_bluez(no_adapter.bus_address()), ble::Timing{});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "no bluetooth adapter found");

  // A bus that cannot be reached is a Backend error whose text carries the underlying reason after
  // the prefix.
  auto b = BleSession::create(ble_central::open_bluez("unix:path=/nonexistent/volken-no-bus"), ble::Timing{});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, BleError::Kind::Backend);
  EXPECT_THAT(b.error().to_string(), HasSubstr("BLE backend error: "));
}

// ---- finding and connecting the unit ------------------------------------------

TEST_F(Link, ScanConnectsAndCachesTheAddressThenKeepsTheLivePrimary) {
  // A first call with no cache and nothing known scans, connects, and writes the found address to
  // the cache.
  start(units({unit(kA)}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kA);
  EXPECT_EQ(cached(), kA);
  EXPECT_TRUE(session_->is_connected());

  // A live primary: no scan, no file change.
  ble::drop_cached_mac();
  // The cache file was removed above, and it stays absent. This shows that a live primary is
  // reused without scanning or touching the file.
  fake_->clear_events();
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 0);
  EXPECT_EQ(cached(), std::nullopt);

  // The link drops: the next call finds the unit again.
  fake_->drop_link(kA);
  // Real time, not the session clock, lets the session notice the dropped link.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(session_->is_connected());
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_TRUE(session_->is_connected());
}

// Both units are already known to BlueZ, so a cache hit needs no discovery.
TEST_F(Link, CachedAddressMatchesWithoutRegardToCase) {
  start(units({unit(kB, {{"known", true}}), unit(kA, {{"known", true}})}));
  // The lowercase cache text still matches the uppercase kA.
  ble::save_cached_mac("c0:ff:ee:00:00:01");
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kA);
  // No discovery ran: the cached address was found among the devices BlueZ knows.
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 0);
  EXPECT_EQ(cached(), "c0:ff:ee:00:00:01");  // not rewritten
}

TEST_F(Link, CachedAddressThatLedNowhereIsDroppedThenRewritten) {
  // Nothing is known before the first scan of the process.
  start(units({unit(kA)}));
  // kB is configured but not known before a scan, so the cached address leads nowhere and a scan
  // runs.
  ble::save_cached_mac(kB);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  // Exactly one scan runs, and the cache now holds kA, the unit it found.
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 1);
  EXPECT_EQ(cached(), kA);

  // A cached unit whose connect fails is dropped as well.
  start(units({unit(kB, {{"known", true}, {"connect_error", "le-connection-abort-by-local"}}), unit(kA)}));
  // kB is known but refuses the connect, so it is dropped and the scan's kA is written instead.
  ble::save_cached_mac(kB);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kA);
  EXPECT_EQ(cached(), kA);
}

TEST_F(Link, HintChoosesAmongCandidates) {
  start(units({unit(kA), unit(kB)}));
  // The hint appears only in the second unit's identifier text.
  auto ids = ble_central::id_text(ble_central::derive_id("00:01:02:03:04:05", kB));
  // The surrounding white space is trimmed when the hint is read.
  set_hint(" " + ids.substr(0, 8) + "\n");
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kB);

  // A hint in neither picks the first candidate; a cached address that does
  // not contain the hint is not used (a scan runs).
  start(units({unit(kA, {{"known", true}}), unit(kB, {{"known", true}})}));
  // A hint that matches neither unit makes the cached kB unusable, so a scan runs and the first
  // candidate, kA, is taken.
  set_hint("kitchen");
  ble::save_cached_mac(kB);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kA);
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 1);

  // A hint in the cached address lets it be used.
  start(units({unit(kA, {{"known", true}}), unit(kB, {{"known", true}})}));
  // This text is a substring of kB's address, so the cached kB is used and no scan runs.
  set_hint("00:00:02");
  ble::save_cached_mac(kB);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kB);
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 0);
}

// kA is known but out of reach. Without a cache it is never connected, and the scan's kB becomes
// the primary and is cached.
TEST_F(Link, RememberedUnitOutOfReachIsNotTakenForFound) {
  // BlueZ remembers the unit with the lower address, which is out of reach.
  start(units({unit(kA, {{"known", true}, {"in_reach", false}}), unit(kB)}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kB);
  EXPECT_EQ(count_of(fake_->events(), "Connect " + kA), 0);
  EXPECT_EQ(cached(), kB);

  // A cached address is still looked for among every device BlueZ knows:
  // the absent unit is tried, then forgotten for the scan.
  start(units({unit(kA, {{"known", true}, {"in_reach", false}}), unit(kB)}));
  // With kA cached, it is tried once, because every device BlueZ knows is searched for a cached
  // address. Then a scan finds kB, which replaces it in the cache.
  ble::save_cached_mac(kA);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(count_of(fake_->events(), "Connect " + kA), 1);
  EXPECT_EQ(primary_address(), kB);
  EXPECT_EQ(cached(), kB);
}

// Neither unit advertises the service, so only an exact name match makes a candidate: kB qualifies
// and kA's lowercase name does not.
TEST_F(Link, UnitFoundByItsSetupNameOnly) {
  start(units({unit(kA, {{"name", "volken setup"}, {"service", false}}),
               unit(kB, {{"name", "VOLKEN Setup"}, {"service", false}})}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(primary_address(), kB);

  // A suffix on the name also disqualifies a unit, so the search ends with the not-found error.
  start(units({unit(kA, {{"name", "VOLKEN Setup+"}, {"service", false}})}));
  auto r = session_->ensure_connected();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "device 'VOLKEN Setup' not found");
}

TEST_F(Link, ConnectTimeOutTriesNoOtherCandidate) {
  // The 1500 ms connect delay exceeds the 1000 ms limit. After that one timeout, the session does
  // not go on to try kB.
  start(units({unit(kA, {{"connect_delay_ms", 1500}}), unit(kB)}));
  auto r = session_->ensure_connected();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "connect failed: connect timed out");
  EXPECT_EQ(cached(), std::nullopt);
  EXPECT_EQ(count_of(fake_->events(), "Connect " + kB), 0);
  EXPECT_EQ(session_->primary(), nullptr);
}

TEST_F(Link, ServiceDiscoveryTimeOutAndScanFailure) {
  // Services never resolve, so discovery hits its 1000 ms limit.
  start(units({unit(kA, {{"resolve", false}})}));
  auto r = session_->ensure_connected();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "connect failed: service discovery timed out");
  EXPECT_EQ(count_of(fake_->events(), "Disconnect " + kA), 1);  // the useless link is closed
  EXPECT_EQ(count_of(fake_->events(), "Connect " + kA), 1) << "the scan does not take it again";

  // The scan fails inside BlueZ; its error name and message are carried into the backend text.
  start(nlohmann::json{{"scan_error", "Resource Not Ready"}, {"units", {unit(kA)}}});
  auto s = session_->ensure_connected();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "BLE backend error: org.bluez.Error.Failed: Resource Not Ready");
}

// A unit that connects but fails the link's requirements is closed, reported
// with the same error until the hold ends, and only then connected again.
TEST_F(Link, UnfitUnitIsHeldBackUntilTheRetryInterval) {
  // The first two cases lack the command characteristic (a scan finds the unit in one, the cache
  // in the other). In the third, services never resolve.
  struct Case {
    const char* name;
    nlohmann::json knobs;
    bool cached;
    const char* error;
  } cases[] = {
      {"no command characteristic, found by a scan", {{"characteristics", {"3", "4", "6"}}}, false,
       "characteristic RX missing"},
      {"no command characteristic, cached", {{"known", true}, {"characteristics", {"3", "4", "6"}}}, true,
       "characteristic RX missing"},
      {"services never resolve", {{"resolve", false}}, false, "connect failed: service discovery timed out"},
  };
  // start() makes a fresh fake each round, so the event counts below begin at zero for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(units({unit(kA, c.knobs)}));
    if (c.cached) ble::save_cached_mac(kA);
    else ble::drop_cached_mac();
    auto r = session_->ensure_connected();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(session_->primary(), nullptr);
    EXPECT_EQ(count_of(fake_->events(), "Disconnect " + kA), 1);
    // After 1 s and then 58 s (59 s in all), the unit is still held back. The same error returns
    // with no new Connect.
    for (auto wait : {1s, 58s}) {
      advance(wait);
      auto again = session_->ensure_connected();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().to_string(), c.error);
      EXPECT_EQ(count_of(fake_->events(), "Connect " + kA), 1) << "held back";
    }
    if (c.cached) {
      EXPECT_EQ(cached(), kA) << "the cached address is kept";
    }
    // At 60 s the hold has ended and exactly one new connect is made, which fails the same way.
    advance(1s);
    EXPECT_EQ(session_->ensure_connected().error().to_string(), c.error);
    EXPECT_EQ(count_of(fake_->events(), "Connect " + kA), 2) << "tried again once the hold ends";
  }
}

// ---- payload writes, broadcast units, telemetry --------------------------------

TEST_F(Link, FirstWriteDiscoversAndBroadcastsToASecondUnit) {
  // Both units are known to BlueZ, and each has its own telemetry text, so the log shows which
  // unit each line came from.
  start(units({unit(kA, {{"known", true}, {"telemetry", {R"({"batt":61,"usb":false,"chg":false,"ver":"1.0","up":5})"}}}),
               unit(kB, {{"known", true}, {"telemetry", {R"({"batt":99,"usb":true,"chg":true,"ver":"9.9"})"}}})}));
  // The cache makes kA the primary; kB can only be reached as a broadcast unit.
  ble::save_cached_mac(kA);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  testing::internal::CaptureStderr();
  // Standard error is captured around the first write because the broadcast discovery and each
  // unit's telemetry are logged there.
  auto r = session_->write_payload(std::string_view(R"({"p":1})"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  // writes_to(…, 2) lists what reached each unit's payload characteristic: the same payload went
  // to both units.
  EXPECT_EQ(fake_->writes_to(kA, 2), std::vector<std::string>{R"({"p":1})"});
  EXPECT_EQ(fake_->writes_to(kB, 2), std::vector<std::string>{R"({"p":1})"});
  EXPECT_THAT(err, HasSubstr("volken: connected an additional unit for broadcast\n"));
  const auto id_a = ble::identifier_text(*session_->primary());
  // The broadcast unit's identifier is taken from the session, so each regex matches the unit that
  // produced that telemetry.
  const auto id_b = ble::identifier_text(*session_->broadcast().at(0));
  EXPECT_THAT(err, testing::ContainsRegex("volken-telem t=[0-9]+ id=" + id_a + " \\{\"batt\":61"));
  EXPECT_THAT(err, testing::ContainsRegex("volken-telem t=[0-9]+ id=" + id_b + " \\{\"batt\":99"));
  // Only the primary's telemetry is kept.
  EXPECT_EQ(session_->last_telemetry(), (ble::UnitTelemetry{"1.0", 61, false, false}));
  // known_units counts both units: the primary and the broadcast unit.
  EXPECT_EQ(session_->known_units().size(), 2u);

  // Both units present: the next write needs no discovery.
  fake_->clear_events();
  // 20 s of session time passes, and the next write still starts no discovery, because every known
  // unit is connected.
  advance(20s);
  ASSERT_TRUE(session_->write_payload(std::string_view("x")).has_value());
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 0);
}

TEST_F(Link, FailedBroadcastWriteDropsTheUnitAndDiscoveryReturnsAfterTheInterval) {
  start(units({unit(kA, {{"known", true}}), unit(kB, {{"known", true}})}));
  ble::save_cached_mac(kA);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  ASSERT_TRUE(session_->write_payload(std::string_view("1")).has_value());
  // After the first write, kB is connected for broadcast.
  ASSERT_EQ(session_->broadcast().size(), 1u);

  // Only kB's writes fail now. The primary's write succeeds, so write_payload as a whole still
  // succeeds.
  fake_->set_unit(kB, {{"write_error", "Operation failed with ATT error: 0x0e"}});
  fake_->clear_events();
  testing::internal::CaptureStderr();
  // The write succeeds through the primary even though kB's write fails.
  ASSERT_TRUE(session_->write_payload(std::string_view("2")).has_value());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("volken: dropped a broadcast unit (write failed)\n"));
  EXPECT_TRUE(session_->broadcast().empty());
  EXPECT_EQ(session_->known_units().size(), 2u);
  // Its link is closed, so that it advertises again.
  EXPECT_EQ(count_of(fake_->events(), "Disconnect " + kB), 1);

  // The dropped unit is still known: discovery is due again, but only 15 s
  // after the last one.
  fake_->set_unit(kB, {{"write_error", nullptr}});
  // 14 s after the last discovery is still too soon, so no scan runs.
  advance(14s);
  ASSERT_TRUE(session_->write_payload(std::string_view("3")).has_value());
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 0);
  // At 15 s discovery runs again, kB is reconnected and it receives payload "4".
  advance(1s);
  ASSERT_TRUE(session_->write_payload(std::string_view("4")).has_value());
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 1);
  EXPECT_EQ(session_->broadcast().size(), 1u);
  EXPECT_EQ(fake_->writes_to(kB, 2).back(), "4");
}

TEST_F(Link, FailedPrimaryWriteStillReachesBroadcastUnits) {
  start(units({unit(kA, {{"known", true}}), unit(kB, {{"known", true}})}));
  ble::save_cached_mac(kA);
  ASSERT_TRUE(session_->ensure_connected().has_value());
  ASSERT_TRUE(session_->write_payload(std::string_view("1")).has_value());
  // The primary's telemetry is kept so the test can show that a failed primary write leaves it
  // untouched.
  auto before = session_->last_telemetry();

  fake_->set_unit(kA, {{"write_error", "Not connected"}, {"telemetry", {R"({"batt":1,"usb":true,"chg":true})"}}});
  fake_->set_unit(kB, {{"telemetry", {R"({"batt":2,"usb":true,"chg":true})"}}});
  fake_->clear_events();
  testing::internal::CaptureStderr();
  // The primary write fails, but the same payload has already reached kB, whose telemetry is
  // logged.
  auto r = session_->write_payload(std::string_view("2"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "GATT write failed: org.bluez.Error.Failed: Not connected");
  // The failed primary is let go, and no discovery is started to replace it during this write.
  EXPECT_EQ(session_->primary(), nullptr);
  EXPECT_EQ(count_of(fake_->events(), "StartDiscovery"), 0);
  EXPECT_EQ(fake_->writes_to(kB, 2).back(), "2");
  EXPECT_THAT(err, HasSubstr("{\"batt\":2,"));    // broadcast telemetry logged
  EXPECT_THAT(err, Not(HasSubstr("{\"batt\":1,")));  // the dropped primary is not read
  EXPECT_EQ(session_->last_telemetry(), before);   // and nothing is parsed
}

TEST_F(Link, WriteErrorsOfThePrimary) {
  // Without a primary nothing is written and nothing connects.
  start(units({unit(kA)}));
  // write_payload never connects on its own. Without an earlier ensure_connected, it reports not
  // found and makes no connect attempt.
  auto n = session_->write_payload(std::string_view("x"));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().to_string(), "device 'VOLKEN Setup' not found");
  EXPECT_EQ(count_of(fake_->events(), "Connect " + kA), 0);

  // The 1500 ms write delay exceeds the 1000 ms write limit, so the link counts as dead.
  start(units({unit(kA, {{"write_delay_ms", 1500}})}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto t = session_->write_payload(std::string_view("x"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "GATT write failed: write timed out (link dead)");
  // The primary is dropped on the failed write; the helper below checks that its link was closed
  // and that a new one can be made.
  EXPECT_EQ(session_->primary(), nullptr);
  expect_stale_link_replaced();
}

TEST_F(Link, FrozenUptimeDropsThePrimaryAtTheSixthIdenticalRead) {
  const std::string frozen = R"({"batt":50,"usb":true,"chg":false,"ver":"1","up":777})";
  // Every read returns the same text, so up stays at 777.
  start(units({unit(kA, {{"telemetry", {frozen}}})}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  std::vector<std::uint32_t> counts;
  testing::internal::CaptureStderr();
  // Reads one to five raise the count from 0 to 4. The sixth read brings it to 5, which drops the
  // primary and resets the count to 0. That sixth write still returns success.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(session_->write_payload(std::string_view("p")).has_value());
    counts.push_back(session_->identical_reads());
    if (i < 5) {
      EXPECT_NE(session_->primary(), nullptr) << i;
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 0}));
  EXPECT_THAT(err, HasSubstr("volken: primary telemetry frozen (5 identical reads) — dropping stale connection\n"));
  EXPECT_EQ(session_->primary(), nullptr);
  // The uptime is cleared together with the link, while the last parsed telemetry stays.
  EXPECT_EQ(session_->last_uptime(), std::nullopt);
  EXPECT_EQ(session_->last_telemetry()->battery, 50);  // the value stays
  expect_stale_link_replaced();

  // `up` before the other keys is never read: the count stays 0.
  start(units({unit(kA, {{"telemetry", {R"({"up":777,"batt":50,"usb":true,"chg":false})"}}})}));
  // up comes first in this text, so uptime_of finds nothing and the count never rises.
  ASSERT_TRUE(session_->ensure_connected().has_value());
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(session_->write_payload(std::string_view("p")).has_value());
    EXPECT_EQ(session_->identical_reads(), 0u);
  }
  EXPECT_NE(session_->primary(), nullptr);

  // A repeat that then moves on resets the count.
  start(units({unit(kA, {{"telemetry", {R"({"up":1000})", R"({"up":1000})", R"({"up":1001})"}}})}));
  // The reads 1000, 1000, 1001 give counts 0, 1, 0: one repeat, and then the change resets the
  // count.
  ASSERT_TRUE(session_->ensure_connected().has_value());
  counts.clear();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session_->write_payload(std::string_view("p")).has_value());
    counts.push_back(session_->identical_reads());
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1, 0}));
}

TEST_F(Link, UnreadableTelemetryLeavesTheSlotButIsLogged) {
  // The first read parses; the second lacks usb and chg.
  start(units({unit(kA, {{"telemetry", {R"({"batt":10,"usb":true,"chg":false})", R"({"batt":87})"}}})}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  ASSERT_TRUE(session_->write_payload(std::string_view("p")).has_value());
  EXPECT_EQ(session_->last_telemetry(), (ble::UnitTelemetry{"", 10, true, false}));
  testing::internal::CaptureStderr();
  // The unreadable text is still logged as it arrived, but the slot keeps the earlier value.
  ASSERT_TRUE(session_->write_payload(std::string_view("p")).has_value());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(R"( {"batt":87})"));
  EXPECT_EQ(session_->last_telemetry(), (ble::UnitTelemetry{"", 10, true, false}));

  // A slow read is skipped silently.
  fake_->set_unit(kA, {{"read_delay_ms", 1500}});
  // The 1500 ms read delay exceeds the 1000 ms telemetry limit. The write succeeds, and no
  // telemetry line is printed.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(session_->write_payload(std::string_view("p")).has_value());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("volken-telem")));
}

TEST_F(Link, ReadScanResult) {
  // This unit has only these two characteristics, so a connected read_scan reports the scan
  // characteristic as missing.
  start(units({unit(kA, {{"characteristics", {"2", "6"}}})}));
  EXPECT_EQ(session_->read_scan().error().to_string(), "device 'VOLKEN Setup' not found");
  ASSERT_TRUE(session_->ensure_connected().has_value());
  EXPECT_EQ(session_->read_scan().error().to_string(), "characteristic SCAN missing");
  // The fake answers the scan read with this text, which comes back as bytes.
  start(units({unit(kA, {{"scan", R"({"nets":["a"]})"}})}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto scan = session_->read_scan();
  ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
  EXPECT_EQ(bytes_text(*scan), R"({"nets":["a"]})");
}

// ---- notifications --------------------------------------------------------------

namespace {
// Polls on real time every 10 ms, because notifications arrive on other threads. One last check
// after the deadline counts a result that lands just at the limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}
}  // namespace

TEST_F(Link, NotificationsReachChannelAndSlots) {
  start(units({unit(kA)}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto [tx, rx] = ble::RefreshChannel::create();
  ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  auto events = fake_->events();
  std::vector<std::string> subs;
  for (auto& e : events)
    if (e.rfind("StartNotify", 0) == 0) subs.push_back(e.substr(e.size() - 4));
  // Subscriptions start in this order: refresh (4), telemetry (6), then firmware reply (3). The
  // comparison takes the last four characters of each StartNotify event.
  EXPECT_EQ(subs, (std::vector<std::string>{"0004", "0006", "0003"}));

  // Ten requests while nobody takes them: eight wait, two are dropped.
  for (int i = 0; i < 10; ++i) fake_->notify(kA, 4, "1");
  // The telemetry is sent after the ten refreshes. Waiting until it is parsed means all ten were
  // routed before pending() is checked.
  fake_->notify(kA, 6, R"({"batt":33,"usb":true,"chg":true})");
  ASSERT_TRUE(eventually([&] { return session_->last_telemetry().has_value(); }));
  EXPECT_EQ(session_->last_telemetry(), (ble::UnitTelemetry{"", 33, true, true}));
  // The default channel holds eight messages; the last two refreshes found it full.
  EXPECT_EQ(rx.pending(), 8u);
  int got = 0;
  while (rx.try_recv()) ++got;
  EXPECT_EQ(got, 8);

  // The latest firmware reply replaces the earlier one; other texts are ignored.
  fake_->notify(kA, 3, R"({"ota":"err","msg":"busy"})");
  // Each firmware reply overwrites the slot, so only the last JSON reply, ready, remains, and
  // "hello" is not taken.
  fake_->notify(kA, 3, R"({"ota":"ready"})");
  fake_->notify(kA, 3, "hello");
  fake_->notify(kA, 4, "1");  // a marker: everything before it has been routed
  // Waiting on the marker's message means the replies sent before it have been handled.
  ASSERT_TRUE(rx.recv_for(3000ms));
  EXPECT_EQ(session_->ota_reply()->load(), R"({"ota":"ready"})");
  // Unreadable telemetry notifications are ignored.
  fake_->notify(kA, 6, R"({"batt":1})");
  // A second marker shows that the unreadable telemetry sent before it was routed and ignored, so
  // the battery is still 33.
  fake_->notify(kA, 4, "1");
  ASSERT_TRUE(rx.recv_for(3000ms));
  EXPECT_EQ(session_->last_telemetry()->battery, 33);
}

TEST_F(Link, UnitWithoutFirmwareReplyCharacteristicStillNotifies) {
  // Characteristic 3 is absent, yet subscribing succeeds and refresh and telemetry still arrive.
  start(units({unit(kA, {{"characteristics", {"2", "4", "5", "6", "7"}}})}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto [tx, rx] = ble::RefreshChannel::create();
  ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  // The telemetry is sent before the refresh marker, so once the marker's message arrives the slot
  // is filled.
  fake_->notify(kA, 6, R"({"batt":70,"usb":false,"chg":false,"ver":"3"})");
  fake_->notify(kA, 4, "1");
  ASSERT_TRUE(rx.recv_for(3000ms));
  EXPECT_EQ(session_->last_telemetry(), (ble::UnitTelemetry{"3", 70, false, false}));
}

TEST_F(Link, ReconnectStartsAFreshForwarderAndTheOldOneEnds) {
  start(units({unit(kA)}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto [tx, rx] = ble::RefreshChannel::create();
  ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  fake_->drop_link(kA);
  // Wait on real time until the session sees the drop before reconnecting and subscribing again
  // with the same sender.
  ASSERT_TRUE(eventually([&] { return !session_->is_connected(); }));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  fake_->notify(kA, 4, "1");
  ASSERT_TRUE(rx.recv_for(3000ms));
  // The pause gives a leftover forwarder time to deliver a duplicate. pending() must still be 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rx.pending(), 0u);  // one forwarder, one message
}

TEST_F(Link, SubscribingAgainReplacesTheUnitsForwarder) {
  start(units({unit(kA)}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto [tx, rx] = ble::RefreshChannel::create();
  // Each subscribe replaces the unit's forwarder, so three calls leave only one running.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  EXPECT_EQ(session_->forwarders_running(), 1u);
  fake_->notify(kA, 4, "1");
  ASSERT_TRUE(rx.recv_for(3000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rx.pending(), 0u);  // one notification, one message

  // Letting go of the unit stops its forwarder with the link.
  fake_->set_unit(kA, {{"write_error", "Operation failed with ATT error: 0x0e"}});
  // The write fails, so the primary is let go, and its forwarder stops with it.
  ASSERT_FALSE(session_->write_payload(std::string_view("x")).has_value());
  EXPECT_EQ(session_->forwarders_running(), 0u);
}

// Threads of this process.
std::size_t thread_count() {
  // On Linux each entry in /proc/self/task is one thread of this process.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST_F(Link, EndingTheSessionStopsItsForwardersAndTheBus) {
  // Measured before the fake and the session exist, so the final count must come back to exactly
  // this value.
  const std::size_t before = thread_count();
  start(units({unit(kA)}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto [tx, rx] = ble::RefreshChannel::create();
  ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  // The forwarder from the first subscription ends when its link drops. A second one starts after
  // the reconnect.
  fake_->drop_link(kA);  // the first forwarder ends with its link
  ASSERT_TRUE(eventually([&] { return !session_->is_connected(); }));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  // The second forwarder is running at this point, so the count is above the starting value.
  EXPECT_GT(thread_count(), before);
  // With the unit still connected, nothing is left running once the session
  // is gone: no forwarder, and no bus thread kept alive by one.
  session_.reset();
  // The comparison is exact. Every thread that the session or its forwarders started must have
  // ended by the time reset returns.
  EXPECT_EQ(thread_count(), before);
}

TEST_F(Link, FakeUnitAnswersAFirmwareTransfer) {
  start(units({unit(kA)}));
  ASSERT_TRUE(session_->ensure_connected().has_value());
  auto [tx, rx] = ble::RefreshChannel::create();
  ASSERT_TRUE(session_->subscribe_refresh(tx).has_value());
  // Writes go straight to a characteristic of the primary, bypassing write_payload, with a 1 s
  // limit.
  auto send = [&](const std::string& uuid, const std::string& text) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    return session_->primary()->write(uuid, b, 1000ms).has_value();
  };
  // The reply arrives by notification on another thread, so the check polls the firmware reply
  // slot on real time.
  auto reply_is = [&](const std::string& want) {
    return eventually([&] { return session_->ota_reply()->load() == want; });
  };
  // The announced size is 5, and the two data writes below add up to it: 3 + 2.
  ASSERT_TRUE(send(ble::kCommandUuid, R"({"cmd":"ota_begin","size":5,"md5":""})"));
  EXPECT_TRUE(reply_is(R"({"ota":"ready"})"));
  // Data goes to the firmware data characteristic. writes_to(kA, 7) lists the chunks that arrived
  // there.
  ASSERT_TRUE(send(ble::kOtaDataUuid, "abc"));
  ASSERT_TRUE(send(ble::kOtaDataUuid, "de"));
  ASSERT_TRUE(send(ble::kCommandUuid, R"({"cmd":"ota_end"})"));
  EXPECT_TRUE(reply_is(R"({"ota":"ok"})"));
  EXPECT_EQ(fake_->writes_to(kA, 7), (std::vector<std::string>{"abc", "de"}));

  // A short image is rejected after the end message.
  ASSERT_TRUE(send(ble::kCommandUuid, R"({"cmd":"ota_begin","size":5,"md5":""})"));
  // A new begin is accepted after the earlier transfer has ended.
  ASSERT_TRUE(reply_is(R"({"ota":"ready"})"));
  // No data was sent, so 0 of the announced 5 bytes arrived, and the unit answers with an error.
  ASSERT_TRUE(send(ble::kCommandUuid, R"({"cmd":"ota_end"})"));
  EXPECT_TRUE(reply_is(R"({"ota":"err"})"));
}

TEST(BleChannel, ClosedChannelDropsAndWakes) {
  // The channel holds two messages.
  auto [tx, rx] = ble::RefreshChannel::create(2);
  int woken = 0;
  // The callback runs once for each accepted message, and not for a refused one.
  rx.on_message([&] { ++woken; });
  EXPECT_TRUE(tx.try_send());
  EXPECT_TRUE(tx.try_send());
  // Two messages are waiting, so the third send is refused and woken stays 2.
  EXPECT_FALSE(tx.try_send());  // full
  EXPECT_EQ(woken, 2);
  {
    auto [tx2, rx2] = ble::RefreshChannel::create();
    // A copy of a sender fails once the receiver is destroyed.
    auto copy = tx2;
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(copy.try_send());  // receiver gone
  }
  // tx is moved into the optional, so resetting the optional releases the last sender of this
  // channel.
  std::optional<ble::RefreshChannel::Sender> only(std::move(tx));
  // This takes the first of the two waiting messages; the second is left for recv_for below.
  EXPECT_TRUE(rx.try_recv());
  only.reset();
  // The second message is still delivered after every sender is gone. The next wait returns false
  // at once instead of waiting the full second, because the channel is closed and empty.
  EXPECT_TRUE(rx.recv_for(10ms));   // a waiting message outlives the senders
  EXPECT_FALSE(rx.recv_for(1000ms));  // closed: returns at once, empty
}

TEST(BleSlot, PoisonedSlotReadsNothingAndTakesNoStores) {
  ble::Slot<std::string> slot;
  slot.store("a");
  EXPECT_EQ(slot.load(), "a");
  // After poison, load returns nothing and later stores are ignored.
  slot.poison();
  slot.store("b");
  EXPECT_EQ(slot.load(), std::nullopt);
}

// ---- overhead of the link ---------------------------------------------------

TEST_F(Link, ScanToFirstWriteOverhead) {
  // Measures real time from the start of connecting to the first write on the primary.
  start(units({unit(kA)}));
  const std::string payload = R"({"p":1})";
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->ensure_connected().has_value());
  // write_to is called on the primary with the payload viewed as bytes; the fake records it under
  // characteristic 2.
  ASSERT_TRUE(session_->write_to(*session_->primary(),
                                 std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))
                  .has_value());
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The configured 150 ms scan wait is taken off the total, leaving the time the link itself
  // spent.
  auto overhead = total - session_->timing().scan;
  std::printf("scan start to first payload write: %lld ms, %lld ms of it beyond the scan wait\n",
              static_cast<long long>(total.count()), static_cast<long long>(overhead.count()));
  // The overhead is also recorded as a property in the test report.
  RecordProperty("overhead_ms", static_cast<int>(overhead.count()));
  EXPECT_EQ(fake_->writes_to(kA, 2), std::vector<std::string>{payload});
  // Everything beyond the scan wait must come in under 2 s.
  EXPECT_LT(overhead, 2000ms);
}
