// The daemon ("zentrakeep oauth") as a real process against the fake BlueZ,
// where the link to the unit meets what bluetoothd does outside the engine:
// a unit still connected from before the engine started, a bluetoothd that
// freezes, an adapter that comes back under a new name. Each case also checks
// that the daemon's threads and descriptors come back to where they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/ble_central.h"
#include "testsupport/bluez_fixture.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;
using testsupport::write_script;

namespace {

constexpr const char* kUnit = "C0:FF:EE:00:00:01";
constexpr const char* kAdapterAddress = "00:01:02:03:04:05";  // the fake's default
constexpr const char* kReconnected = "volken: BLE reconnected to unit\n";

/// The loop's waits at a tenth: a tick every 6 s, wait steps of 0.5 s; the
/// link's waits at a tenth as well (is_connected 0.4 s, scan 0.8 s).
constexpr double kScale = 0.1;

std::chrono::milliseconds scaled(std::chrono::seconds s) {
  return std::chrono::milliseconds(static_cast<long long>(s.count() * 1000 * kScale));
}

class UnitRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    write_file(dir / "home/.codex/auth.json", R"({"tokens":{"access_token":"c"}})");
    write_file(dir / "home/.claude/.credentials.json",
               R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":4102444800000}})");
    nlohmann::json routes = {
        {"routes",
         {{{"path", "/api/oauth/usage"},
           {"status", 200},
           {"body", R"({"five_hour":{"utilization":42,"resets_at":"2099-01-01T00:00:00Z"}})"}},
          {{"path", "/backend-api/wham/usage"},
           {"status", 200},
           {"body", R"({"rate_limit":{"primary_window":{"used_percent":7,"limit_window_seconds":18000}}})"}}}}};
    write_file(dir / "routes.json", routes.dump());
    http = std::make_unique<testsupport::FakeServer>("http_fake.py",
                                                      std::vector<std::string>{"--routes", (dir / "routes.json").string()});
  }

  void with_unit(nlohmann::json knobs) {
    knobs["address"] = kUnit;
    bluez = std::make_unique<testsupport::FakeBluez>(nlohmann::json{{"units", {knobs}}});
  }

  /// Starts an engine run; its standard error goes to stderr-<run>.log.
  void start() {
    ++run;
    home.tools_first(dir / "bin");
    home.endpoints(http->url());
    home.set("VOLKEN_LOOP_TIME_SCALE", fmt::format("{}", kScale));
    home.set("VOLKEN_BLE_TIME_SCALE", fmt::format("{}", kScale));
    home.use_system_bus(bluez->bus_address());
    engine = std::make_unique<testsupport::Background>(std::vector<std::string>{ZENTRAKEEP_BIN, "oauth"},
                                                       home.options(), log_path().string());
  }
  fs::path log_path() const { return dir / fmt::format("stderr-{}.log", run); }
  std::string err() { return read_file(log_path()).value_or(""); }
  int lines(const std::string& text) {
    const std::string e = err();
    int n = 0;
    for (auto at = e.find(text); at != std::string::npos; at = e.find(text, at + text.size())) ++n;
    return n;
  }
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  std::size_t writes() { return bluez->writes_to(kUnit, 2).size(); }
  /// Waits for a payload write to the unit after those already made.
  bool written_within(std::chrono::milliseconds timeout) {
    const std::size_t before = writes();
    return wait_until([&] { return writes() > before; }, timeout);
  }
  int events(const std::string& event) {
    auto all = bluez->events();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }
  nlohmann::json status() {
    const auto path = dir / "home/Library/Application Support/VOLKEN/status.json";
    for (int i = 0; i < 100; ++i) {
      auto j = nlohmann::json::parse(read_file(path).value_or(""), nullptr, false);
      if (!j.is_discarded()) return j;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  /// Threads and open descriptors of the engine, the fewest of a few looks
  /// (poll workers come and go).
  struct Footprint {
    std::size_t threads = SIZE_MAX, fds = SIZE_MAX;
  };
  Footprint footprint() {
    auto entries = [&](const std::string& what) {
      std::error_code ec;
      std::size_t n = 0;
      for (fs::directory_iterator it(fmt::format("/proc/{}/{}", engine->pid(), what), ec), end; !ec && it != end;
           it.increment(ec))
        ++n;
      return n;
    };
    Footprint f;
    for (int i = 0; i < 5; ++i) {
      f.threads = std::min(f.threads, entries("task"));
      f.fds = std::min(f.fds, entries("fd"));
      std::this_thread::sleep_for(30ms);
    }
    return f;
  }
  void expect_same_footprint(const Footprint& before) {
    const Footprint after = footprint();
    EXPECT_LE(after.threads, before.threads + 2) << before.threads << " threads before";
    EXPECT_GE(after.threads + 2, before.threads) << before.threads << " threads before";
    EXPECT_LE(after.fds, before.fds + 4) << before.fds << " descriptors before";
    EXPECT_GE(after.fds + 4, before.fds) << before.fds << " descriptors before";
    std::printf("threads %zu -> %zu, descriptors %zu -> %zu\n", before.threads, after.threads, before.fds, after.fds);
  }
  void stop() {
    engine->signal(SIGINT);
    EXPECT_EQ(engine->wait(5s), 0);
  }

  testsupport::TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
  std::unique_ptr<testsupport::FakeServer> http;
  std::unique_ptr<testsupport::FakeBluez> bluez;
  std::unique_ptr<testsupport::Background> engine;
  int run = 0;
};

}  // namespace

// bluetoothd keeps a link after the process that made it has gone, and a
// connected unit does not advertise. A restart whose preferred-unit hint
// names the unit's identifier still finds it, whoever made the link, and
// takes it over ahead of another unit that advertises and is listed first.
TEST_F(UnitRecovery, UnitConnectedBeforeTheStartIsFoundThroughTheHint) {
  // Listed before kUnit: the unit a scan without the hint would pick.
  constexpr const char* kOther = "C0:FF:EE:00:00:00";
  const std::string id = ble_central::id_text(ble_central::derive_id(kAdapterAddress, kUnit));
  const fs::path hint = dir / "home/Library/Application Support/VOLKEN/preferred-unit";
  struct Case {
    const char* name;
    bool by_earlier_engine;  // else by another client before the engine started
  } cases[] = {{"another client", false}, {"an earlier engine run", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hint);
    if (c.by_earlier_engine) {
      // The earlier engine finds the unit by scanning, then ends as the app
      // ends it (SIGTERM), leaving the link to bluetoothd.
      fs::remove_all(dir / "home/.config/zentrakeep");
      with_unit({});
      start();
      ASSERT_TRUE(written_within(20s)) << err();
      engine->signal(SIGTERM);
      engine->wait(5s);
    } else {
      with_unit({{"connected", true}});
    }
    bluez->add_unit({{"address", kOther}});
    // No cached address: only the hint leads to the connected unit.
    fs::remove_all(dir / "home/.config/zentrakeep");
    write_file(hint, id + "\n");
    bluez->clear_events();
    start();
    ASSERT_TRUE(written_within(scaled(60s) + 10s)) << err();
    EXPECT_EQ(lines("device 'VOLKEN Setup' not found"), 0) << err();
    EXPECT_EQ(events(std::string("Connect ") + kUnit), 0) << "the link there was taken over";
    // The first payload write goes to the hinted unit, and the other unit is
    // not connected before it (it may join later as a broadcast unit).
    const auto all = bluez->events();
    const auto first_write = std::find_if(all.begin(), all.end(), [](const std::string& e) {
      return e.starts_with("WriteValue ") && e.ends_with(" 0002");
    });
    ASSERT_NE(first_write, all.end());
    EXPECT_EQ(*first_write, fmt::format("WriteValue {} 0002", kUnit));
    EXPECT_EQ(std::count(all.begin(), first_write, std::string("Connect ") + kOther), 0) << err();
    const Footprint before = footprint();
    // Two more writes on the same link.
    ASSERT_TRUE(written_within(scaled(60s) + 5s)) << err();
    ASSERT_TRUE(written_within(scaled(60s) + 5s)) << err();
    EXPECT_EQ(status()["ble_connected"], true);
    expect_same_footprint(before);
    stop();
  }
}

// A frozen bluetoothd (SIGSTOP) answers nothing while the engine's picture of
// the link still says connected: the engine reports the link's loss no more
// than twice over ten seconds of wait steps and writes again once it thaws.
// It lets go of the link bluetoothd still holds at most once (a write under
// way when bluetoothd froze times out), not at every wait step.
TEST_F(UnitRecovery, FrozenBluetoothdGivesAtMostTwoReconnectLines) {
  with_unit({{"known", true}});
  start();
  ASSERT_TRUE(written_within(20s)) << err();
  ASSERT_TRUE(written_within(scaled(60s) + 5s)) << err();
  const Footprint before = footprint();
  const int reconnects = lines(kReconnected);
  const int connects = events(std::string("Connect ") + kUnit);
  const int disconnects = events(std::string("Disconnect ") + kUnit);

  bluez->freeze();
  std::this_thread::sleep_for(10s);
  bluez->thaw();
  ASSERT_TRUE(written_within(scaled(60s) + 10s)) << err();
  const int new_connects = events(std::string("Connect ") + kUnit) - connects;
  const int new_disconnects = events(std::string("Disconnect ") + kUnit) - disconnects;
  std::printf("over the freeze: %d reconnect lines, %d connects, %d disconnects\n", lines(kReconnected) - reconnects,
              new_connects, new_disconnects);
  EXPECT_LE(lines(kReconnected) - reconnects, 2) << err();
  EXPECT_LE(new_disconnects, 1) << err();
  EXPECT_LE(new_connects, 1) << err();
  expect_same_footprint(before);
  stop();
}

// A USB adapter pulled out and plugged in again as hci1 while hci0 stays
// gone: the engine writes to the unit through the new adapter.
TEST_F(UnitRecovery, AdapterPluggedInAgainUnderANewPathIsWrittenTo) {
  with_unit({{"known", true}});
  start();
  ASSERT_TRUE(written_within(20s)) << err();
  ASSERT_TRUE(written_within(scaled(60s) + 5s)) << err();
  const Footprint before = footprint();

  bluez->remove_adapter();
  // A few wait steps without any adapter.
  std::this_thread::sleep_for(scaled(20s));
  bluez->clear_events();
  bluez->add_adapter("hci1");
  const auto plugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(written_within(scaled(30s))) << err();
  std::printf("written %lld ms after the adapter came back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - plugged)
                                         .count()));
  ASSERT_TRUE(wait_until([&] { return status()["ble_error"] == "" && status()["ble_connected"] == true; },
                         scaled(30s)))
      << status().dump();
  ASSERT_TRUE(written_within(scaled(60s) + 5s)) << err();
  expect_same_footprint(before);
  stop();
}
