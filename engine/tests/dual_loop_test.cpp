// The daemon ("zentrakeep oauth") as a real process, with its waits shortened,
// against local fakes of both usage endpoints: without a Bluetooth bus (the
// payloads go to standard output), and with a fake unit on a fake BlueZ.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testsupport/bluez_fixture.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_script;

namespace {

class DualLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    // The parent watch asks the kernel: a `ps` that records its calls and
    // says "parent gone" must never be run.
    write_script(dir / "bin/ps", "#!/bin/sh\necho \"$@\" >>" + (dir / "ps-calls").string() + "\necho 1\n");
    write_file(dir / "home/.codex/auth.json", R"({"tokens":{"access_token":"c"}})");
    write_file(dir / "home/.claude/.credentials.json",
               R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":4102444800000}})");
    answers(200, R"({"five_hour":{"utilization":42,"resets_at":"2099-01-01T00:00:00Z"}})", 200,
            R"({"rate_limit":{"primary_window":{"used_percent":7,"limit_window_seconds":18000}}})");
    fake = std::make_unique<testsupport::FakeServer>(
        "http_fake.py",
        std::vector<std::string>{"--routes", (dir / "routes.json").string(), "--log", (dir / "requests.log").string()});
  }
  void answers(int claude_status, const std::string& claude_body, int codex_status, const std::string& codex_body) {
    nlohmann::json r = {{"routes",
                         {{{"path", "/api/oauth/usage"}, {"status", claude_status}, {"body", claude_body}},
                          {{"path", "/backend-api/wham/usage"}, {"status", codex_status}, {"body", codex_body}},
                          {{"method", "POST"}, {"path", "/data"}, {"status", 200}}}}};
    write_file(dir / "routes.json", r.dump());
  }
  void TearDown() override { EXPECT_FALSE(fs::exists(dir / "ps-calls")) << "the engine ran ps"; }

  /// The engine's environment: the test's home, the fakes, short waits;
  /// the fake BlueZ's bus as the system bus when there is one.
  testsupport::RunOptions options() {
    home.tools_first(dir / "bin");
    home.endpoints(fake->url());
    home.set("VOLKEN_LOOP_TIME_SCALE", loop_scale);
    if (bluez) {
      home.use_system_bus(bluez->bus_address());
      home.set("VOLKEN_BLE_TIME_SCALE", ble_scale);
    }
    return home.options();
  }
  /// Starts the engine, through `launcher` (arguments of app_launcher.py) when
  /// given, and within `wrapper` (a command line that ends by running the rest).
  void start(std::vector<std::string> launcher = {}) {
    testsupport::RunOptions o = options();
    std::vector<std::string> argv{ZENTRAKEEP_BIN, "oauth"};
    if (!launcher.empty()) {
      launcher.insert(launcher.begin(), {"python3", std::string(VOLKEN_FAKES_DIR) + "/app_launcher.py", "--stderr",
                                         (dir / "stderr.log").string()});
      launcher.push_back("--");
      argv.insert(argv.begin(), launcher.begin(), launcher.end());
    }
    argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
    engine = std::make_unique<testsupport::Background>(argv, o, (dir / "stderr.log").string());
  }
  /// The launcher's report: the engine's exit code and the milliseconds from
  /// the app's end (or the SIGINT) to the engine's.
  std::pair<int, int> launcher_report() {
    for (;;) {
      auto line = engine->read_line(20s);
      if (!line) return {-100, 0};
      if (line->starts_with("NO-PIDNS")) {
        skipped = *line;
        return {-101, 0};
      }
      int code = 0, ms = 0;
      if (std::sscanf(line->c_str(), "EXIT %d %d", &code, &ms) == 2) return {code, ms};
      if (line->starts_with("EARLY")) ADD_FAILURE() << *line << "\n" << err();
    }
  }
  std::string err() { return read_file(dir / "stderr.log").value_or(""); }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
  }
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  int count(const std::string& path) {
    std::ifstream in(dir / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (nlohmann::json::parse(line)["path"] == path) ++n;
    return n;
  }
  fs::path support() const { return dir / "home/Library/Application Support/VOLKEN"; }
  // The engine rewrites its files in place: a read may catch one half-written.
  nlohmann::json read_json(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      auto j = nlohmann::json::parse(read_file(support() / name).value_or(""), nullptr, false);
      if (!j.is_discarded()) return j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << name << " never read whole";
    return {};
  }

  // A known unit on the fake BlueZ, with the given knobs (see bluez_unit.py).
  void with_unit(nlohmann::json knobs = nlohmann::json::object()) {
    knobs["address"] = kUnit;
    knobs["known"] = true;
    with_units(nlohmann::json::array({knobs}));
  }
  void with_units(const nlohmann::json& units) {
    bluez = std::make_unique<testsupport::FakeBluez>(nlohmann::json{{"units", units}});
  }
  std::vector<std::string> unit_writes(const std::string& unit = kUnit) { return bluez->writes_to(unit, 2); }
  int events(const std::string& event) {
    auto all = bluez->events();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }
  // Occurrences of a text in standard error.
  int lines(const std::string& text) {
    std::string e = err();
    int n = 0;
    for (auto at = e.find(text); at != std::string::npos; at = e.find(text, at + text.size())) ++n;
    return n;
  }
  // The engine's threads, the fewest of a few looks (poll workers come and go).
  std::size_t threads() {
    std::size_t fewest = SIZE_MAX;
    for (int i = 0; i < 5; ++i) {
      std::error_code ec;
      std::size_t n = 0;
      for (fs::directory_iterator it("/proc/" + std::to_string(engine->pid()) + "/task", ec), end; !ec && it != end;
           it.increment(ec))
        ++n;
      fewest = std::min(fewest, n);
      std::this_thread::sleep_for(20ms);
    }
    return fewest;
  }

  // The engine's open descriptors.
  std::size_t fds() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(engine->pid()) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }
  struct Footprint {
    std::size_t threads, fds;
  };
  Footprint footprint() { return {threads(), fds()}; }
  /// Threads within 2 and descriptors within 4 of `before`.
  void expect_flat(const Footprint& before) {
    auto now = footprint();
    EXPECT_LE(now.threads, before.threads + 2) << "threads";
    EXPECT_GE(now.threads + 2, before.threads) << "threads";
    EXPECT_LE(now.fds, before.fds + 4) << "descriptors";
    EXPECT_GE(now.fds + 4, before.fds) << "descriptors";
  }
  /// Claude's usage answer held open for `seconds` from now on (0: at once).
  void hold_claude(double seconds) {
    nlohmann::json r = {{"routes",
                         {{{"path", "/api/oauth/usage"}, {"status", 200}, {"delay", seconds},
                           {"body", R"({"five_hour":{"utilization":42,"resets_at":"2099-01-01T00:00:00Z"}})"}},
                          {{"path", "/backend-api/wham/usage"}, {"status", 200},
                           {"body", R"({"rate_limit":{"primary_window":{"used_percent":7}}})"}}}}};
    write_file(dir / "routes.json", r.dump());
  }
  /// A poll tick that waits on the held Claude answer while the link drops;
  /// returns once the engine has a link again.
  void drop_during_a_poll_tick() {
    const int claude = count("/api/oauth/usage");
    const int reconnects = lines("volken: BLE reconnected to unit\n");
    hold_claude(1.0);
    // A refresh request makes a tick due now; right after a firmware update
    // the unit may still be restarting, and a request then is lost.
    ASSERT_TRUE(wait_until([&] {
      bluez->notify(kUnit, 4, "1");
      return wait_until([&] { return count("/api/oauth/usage") > claude; }, 400ms);
    }, 10s)) << err();
    bluez->drop_link(kUnit);
    hold_claude(0);
    ASSERT_TRUE(wait_until([&] { return lines("volken: BLE reconnected to unit\n") > reconnects; }, 10s)) << err();
    EXPECT_EQ(lines("volken: BLE reconnected to unit\n"), reconnects + 1) << err();
  }

  static constexpr const char* kUnit = "C0:FF:EE:00:00:01";
  TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
  std::string loop_scale = "0.01";
  std::string ble_scale = "0.1";
  std::unique_ptr<testsupport::FakeBluez> bluez;
  std::unique_ptr<testsupport::FakeServer> fake;
  std::unique_ptr<testsupport::Background> engine;
  std::vector<std::string> wrapper;
  std::string skipped;
};

TEST_F(DualLoop, StandardOutputModeDeliversAndPublishes) {
  start();
  auto line = engine->read_line(10s);
  ASSERT_TRUE(line.has_value()) << err();
  auto payload = nlohmann::json::parse(*line);
  EXPECT_EQ(payload["s"], 42);
  EXPECT_EQ(payload["cs"], 7);
  EXPECT_TRUE(payload["ok"].get<bool>());
  ASSERT_TRUE(wait_for("ANTH=42%"));
  EXPECT_TRUE(err().starts_with("volken: dual-loop starting (version 0.4.3)\n"
                                "volken: initializing BLE adapter...\n"
                                "volken: BLE adapter unavailable ("))
      << err();
  EXPECT_NE(err().find("); running in stdout-only mode\nvolken: entering poll loop, first tick imminent\n"),
            std::string::npos);
  // Wait steps repeat the delivery and status.json between ticks.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->read_line(5s).has_value());
  auto status = read_json("status.json");
  EXPECT_EQ(status["payload"]["s"], 42);
  EXPECT_EQ(status["ble_connected"], false);
  EXPECT_EQ(status["codex_signed_in"], true);
  EXPECT_EQ(status["anthropic_signed_in"], true);

  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
  EXPECT_TRUE(err().ends_with("volken: stop signal received, exiting\n")) << err();
}

TEST_F(DualLoop, BothFailingBacksOffWithoutStatus) {
  fs::remove(dir / "home/.codex/auth.json");
  answers(500, "not json", 500, "not json");
  start();
  ASSERT_TRUE(wait_for("volken: both polls failed, retrying in 4s\n")) << err();
  std::string e = err();
  auto one = e.find("retrying in 1s\n"), two = e.find("retrying in 2s\n");
  EXPECT_TRUE(one != std::string::npos && two != std::string::npos && one < two) << e;
  EXPECT_EQ(e.find("volken: codex poll failed: read "), e.rfind("volken: codex poll failed: read "))
      << "an unchanged error is printed once";
  EXPECT_FALSE(fs::exists(support() / "status.json"));
  EXPECT_FALSE(engine->read_line(100ms).has_value()) << "nothing delivered while backing off";
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
  EXPECT_TRUE(err().ends_with("volken: stop signal received during backoff, exiting\n")) << err();
}

TEST_F(DualLoop, EndsWithinTwoWaitStepsOfTheAppsEnd) {
  // Wait steps of 0.5 s. The orphan goes to a subreaper (not 1) or to 1; the
  // second ends during a back-off of both polls failing, where no wait step runs.
  loop_scale = "0.1";
  constexpr int kTwoWaitSteps = 1000;
  struct Case {
    const char* mode;
    bool outage;
  } cases[] = {{"subreaper", false}, {"subreaper", true}, {"pidns", false}};  // pidns last: it may skip
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.outage ? " during a back-off" : ""));
    fs::remove(dir / "stderr.log");
    if (c.outage) {
      fs::rename(dir / "home/.codex/auth.json", dir / "auth.json");
      answers(500, "not json", 500, "not json");
    }
    start({"--mode", c.mode, "--kill-when",
           c.outage ? "volken: both polls failed, retrying in 4s" : "volken: entering poll loop"});
    auto [code, ms] = launcher_report();
    if (code == -101) GTEST_SKIP() << skipped;
    EXPECT_EQ(code, 0) << err();
    EXPECT_LE(ms, kTwoWaitSteps) << err();
    EXPECT_TRUE(err().ends_with("volken: launching app exited \u2014 shutting down (no orphan left behind)\n")) << err();
  }
}

TEST_F(DualLoop, LaunchParentOfOneNeverEndsIt) {
  loop_scale = "0.1";
  start({"--mode", "pidns-direct", "--hold", "2.5"});  // five wait steps
  auto [code, ms] = launcher_report();
  if (code == -101) GTEST_SKIP() << skipped;
  EXPECT_EQ(code, 0) << err();
  EXPECT_TRUE(err().ends_with("volken: stop signal received, exiting\n")) << err();
}

TEST_F(DualLoop, WifiTransportPushesToTheUnit) {
  write_file(support() / "transport.json",
             nlohmann::json{{"mode", "wifi"}, {"host", fake->url().substr(7)}}.dump());
  start();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (count("/data") < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_GE(count("/data"), 2);
  EXPECT_FALSE(engine->read_line(200ms).has_value()) << "no payload line in Wi-Fi mode";
  auto status = read_json("status.json");
  EXPECT_EQ(status["mode"], "wifi");
  EXPECT_EQ(status["ble_connected"], true);
}

// Without a session, a Wi-Fi failure belongs to the Wi-Fi transport: once the
// app switches back to Bluetooth, payload lines go to standard output again
// and status.json no longer reports that failure.
TEST_F(DualLoop, SwitchingBackFromWifiClearsTheLinkError) {
  write_file(support() / "transport.json", nlohmann::json{{"mode", "wifi"}, {"host", "127.0.0.1:1"}}.dump());
  // status.json as it stands, or null while there is none (or half of one).
  auto status_now = [&] {
    auto j = nlohmann::json::parse(read_file(support() / "status.json").value_or(""), nullptr, false);
    return j.is_object() ? j : nlohmann::json();
  };
  start();
  ASSERT_TRUE(wait_until([&] {
    auto status = status_now();
    return status.is_object() && status.value("ble_error", "").starts_with("wifi push failed: ");
  })) << err();
  EXPECT_EQ(read_json("status.json")["ble_connected"], false);
  write_file(support() / "command.json", R"({"action":"bluetooth"})");
  ASSERT_TRUE(wait_for("volken: told unit to switch back to Bluetooth\n")) << err();
  ASSERT_TRUE(engine->read_line(10s).has_value()) << "no payload line after the switch\n" << err();
  EXPECT_TRUE(wait_until([&] {
    auto status = status_now();
    return status.is_object() && status["mode"] == "bluetooth" && status["ble_error"] == "";
  })) << status_now().dump();
}

TEST_F(DualLoop, TakesOneCommandPerWaitStep) {
  start();
  ASSERT_TRUE(engine->read_line(10s).has_value()) << err();
  write_file(support() / "command.json", R"({"action":"scan_wifi"})");
  ASSERT_TRUE(wait_for("volken: cannot scan \u2014 no BLE link to the unit\n")) << err();
  EXPECT_FALSE(fs::exists(support() / "command.json"));
  EXPECT_EQ(read_json("wifi_networks.json")["status"], "error");
}

// ---- with a unit on the fake BlueZ ----------------------------------------

TEST_F(DualLoop, UnitReceivesThePayloadAndReportsTelemetry) {
  with_unit({{"telemetry", {R"({"batt":61,"usb":false,"chg":false,"ver":"1.4.2"})"}}});
  start();
  ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
  auto payload = nlohmann::json::parse(unit_writes().front());
  EXPECT_EQ(payload["s"], 42);
  EXPECT_EQ(payload["cs"], 7);
  EXPECT_TRUE(payload["ok"].get<bool>());
  EXPECT_NE(err().find("volken: scanning for 'VOLKEN Setup' (up to ~8s)...\nvolken: BLE connected to unit\n"
                       "volken: entering poll loop, first tick imminent\n"),
            std::string::npos)
      << err();
  // Wait steps read the telemetry and publish it.
  ASSERT_TRUE(wait_until([&] { return read_json("status.json").contains("unit_firmware"); })) << err();
  auto status = read_json("status.json");
  EXPECT_EQ(status["ble_connected"], true);
  EXPECT_EQ(status["ble_error"], "");
  EXPECT_EQ(status["unit_battery"], 61);
  EXPECT_EQ(status["unit_on_power"], false);
  EXPECT_EQ(status["unit_firmware"], "1.4.2");
  EXPECT_EQ(status["payload"]["s"], 42);
  EXPECT_FALSE(engine->read_line(200ms).has_value()) << "a connected unit gets no payload line";

  // The link drops: the next tick reconnects and delivers again.
  bluez->clear_writes(kUnit);
  bluez->drop_link(kUnit);
  ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

TEST_F(DualLoop, RefreshFromTheUnitMakesTheTickDue) {
  // A tenth of the real waits: ticks 6 s apart, Claude spaced 12 s.
  loop_scale = "0.1";
  with_unit();
  start();
  ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
  ASSERT_EQ(count("/api/oauth/usage"), 1);
  ASSERT_EQ(count("/backend-api/wham/usage"), 1);

  bluez->notify(kUnit, 4, "1");
  ASSERT_TRUE(wait_for("volken: refresh requested by unit\n", 3s)) << err();
  // Both polled at once, long before the next tick and the Claude spacing.
  // The two polls run side by side: wait for both requests.
  ASSERT_TRUE(wait_until([&] { return count("/backend-api/wham/usage") >= 2 && count("/api/oauth/usage") >= 2; }, 2s));
  EXPECT_EQ(count("/api/oauth/usage"), 2);
  // The fresh reading reaches the unit. (The rules for what a refresh makes
  // due, the pause included, are tested in loop_state_test.)
  answers(200, R"({"five_hour":{"utilization":42}})", 200, R"({"rate_limit":{"primary_window":{"used_percent":8}}})");
  bluez->clear_writes(kUnit);
  bluez->notify(kUnit, 4, "1");
  ASSERT_TRUE(wait_until([&] { return count("/backend-api/wham/usage") >= 3; }, 3s)) << err();
  ASSERT_TRUE(wait_until([&] {
    auto w = unit_writes();
    return !w.empty() && nlohmann::json::parse(w.back())["cs"] == 8;
  }, 3s));
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

TEST_F(DualLoop, CommandsReachTheUnitByteForByte) {
  with_unit({{"scan", R"({"nets":["Home","Café"]})"}});
  start();
  ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
  struct Case {
    const char* command;
    const char* sent;  // to the unit's command characteristic
    const char* line;  // on standard error
  } cases[] = {
      {R"({"action":"batopt","dim":40,"aod":true})", R"({"batopt":{"aod":true,"cpu80":true,"dim":40,"sleep":true}})",
       R"(volken: batopt sent -> {"batopt":{"aod":true,"cpu80":true,"dim":40,"sleep":true}})"},
      {R"({"action":"confirmation_sounds","enabled":false})", R"({"cmd":"audio","muted":true})",
       "volken: confirmation sounds muted"},
      {R"({"action":"scan_wifi"})", R"({"cmd":"scan"})", "volken: scan found 2 networks"},
      {R"({"action":"wifi","ssid":"Home","pass":"sekrit"})", R"({"wifi_pass":"sekrit","wifi_ssid":"Home"})",
       "volken: sent Wi-Fi creds to unit; switching to Wi-Fi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    write_file(support() / "command.json", c.command);
    ASSERT_TRUE(wait_for(std::string(c.line) + "\n")) << err();
    auto writes = unit_writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), c.sent), writes.end());
  }
  auto nets = read_json("wifi_networks.json");
  EXPECT_EQ(nets["status"], "ok");
  EXPECT_EQ(nets["networks"], nlohmann::json({"Home", "Café"}));
  EXPECT_EQ(err().find("sekrit"), std::string::npos) << "the Wi-Fi password is never printed";
  EXPECT_EQ(read_json("transport.json")["mode"], "wifi");
}

TEST_F(DualLoop, UnitInSetUpModeIsFoundByItsNameAlone) {
  // A fresh unit: it advertises only its name, and no address is cached.
  with_units({{{"address", kUnit}, {"name", "VOLKEN Setup"}, {"service", false}}});
  start();
  ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
  EXPECT_EQ(nlohmann::json::parse(unit_writes().front())["s"], 42);
  EXPECT_EQ(read_file(dir / "home/.config/zentrakeep/ble-address"), kUnit);
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

TEST_F(DualLoop, RememberedUnitOutOfReachDoesNotHoldUpTheOneInReach) {
  // BlueZ remembers two units; the one with the lower address is away.
  const std::string away = "C0:FF:EE:00:00:00";
  with_units({{{"address", away}, {"known", true}, {"in_reach", false}}, {{"address", kUnit}, {"known", true}}});
  start();
  ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
  EXPECT_EQ(events("Connect " + away), 0);
  EXPECT_EQ(read_file(dir / "home/.config/zentrakeep/ble-address"), kUnit);
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

TEST_F(DualLoop, StaleLinksAreClosedAndOneRefreshGivesOnePoll) {
  struct Case {
    const char* name;
    nlohmann::json stale, healthy;  // unit knobs
  } cases[] = {
      {"frozen uptime", {{"telemetry", {R"({"batt":50,"usb":true,"chg":false,"up":777})"}}}, {{"telemetry", nlohmann::json::array()}}},
      // Write acknowledgements slower than the write time-out (500 ms here).
      {"slow write", {{"write_delay_ms", 700}}, {{"write_delay_ms", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (engine) {
      engine->signal(SIGINT);
      engine->wait(5s);
      fs::remove(dir / "stderr.log");
    }
    with_unit(c.stale);
    start();
    ASSERT_TRUE(wait_until([&] { return events("Connect " + std::string(kUnit)) >= 2; }, 20s)) << err();
    const std::size_t before = threads();
    // Each stale link is closed in BlueZ and a new one made.
    ASSERT_TRUE(wait_until([&] { return events("Connect " + std::string(kUnit)) >= 11; }, 30s)) << err();
    EXPECT_GE(events("Disconnect " + std::string(kUnit)), 10);
    EXPECT_LE(threads(), before + 2) << "no thread is left behind by a dropped link";

    // The unit recovers; one refresh request then gives one refresh line and
    // one Claude request. Right after a Claude poll the next one is 1.2 s away.
    bluez->set_unit(kUnit, c.healthy);
    bluez->clear_writes(kUnit);
    ASSERT_TRUE(wait_until([&] { return unit_writes().size() >= 3; })) << err();
    const int claude = count("/api/oauth/usage");
    ASSERT_TRUE(wait_until([&] { return count("/api/oauth/usage") > claude; }, 5s));
    const int polled = count("/api/oauth/usage");
    const int refreshes = lines("volken: refresh requested by unit\n");
    bluez->notify(kUnit, 4, "1");
    ASSERT_TRUE(wait_until([&] { return lines("volken: refresh requested by unit\n") > refreshes; }, 3s)) << err();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(lines("volken: refresh requested by unit\n"), refreshes + 1);
    EXPECT_EQ(count("/api/oauth/usage"), polled + 1);
  }
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

// The link drops while a tick waits on a usage answer: whoever reconnects
// (the payload write after the poll, here) subscribes again, so the unit's
// next refresh request gives one refresh line and one Claude request.
TEST_F(DualLoop, RefreshAfterADropDuringAPollTick) {
  loop_scale = "0.05";  // ticks 3 s apart, Claude spaced 6 s
  with_unit();
  start();
  ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
  const Footprint before = footprint();
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    drop_during_a_poll_tick();
    // Settle: the tick's own refresh lines and polls are in.
    for (int polled = -1; polled != count("/api/oauth/usage");) {
      polled = count("/api/oauth/usage");
      std::this_thread::sleep_for(600ms);
    }
    const int refreshes = lines("volken: refresh requested by unit\n");
    const int claude = count("/api/oauth/usage");
    bluez->notify(kUnit, 4, "1");
    ASSERT_TRUE(wait_until([&] { return count("/api/oauth/usage") > claude; }, 3s)) << err();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(lines("volken: refresh requested by unit\n"), refreshes + 1) << err();
    EXPECT_EQ(count("/api/oauth/usage"), claude + 1);
    expect_flat(before);
  }
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

// The unit restarts into each image and its link drops; the next update
// asks the link's owner for a live link, subscribed again, so the unit's
// ready reply reaches it. Also with a drop during a poll tick in between.
TEST_F(DualLoop, TwoFirmwareUpdatesInARow) {
  for (bool drop_between : {false, true}) {
    SCOPED_TRACE(drop_between ? "with a drop during a poll tick between them" : "one after the other");
    if (engine) {
      engine->signal(SIGINT);
      engine->wait(5s);
      fs::remove(dir / "stderr.log");
    }
    loop_scale = "0.05";
    with_unit({{"ota_end_reply", "auto"}, {"ota_version", "2.0.0"}});
    write_file(support() / "cable-disabled", "");
    start();
    ASSERT_TRUE(wait_until([&] { return !unit_writes().empty(); })) << err();
    const Footprint before = footprint();
    for (int update = 0; update < 2; ++update) {
      SCOPED_TRACE(update);
      if (update == 1 && drop_between) drop_during_a_poll_tick();
      fs::remove(support() / "ota-result");
      bluez->clear_writes(kUnit);
      write_file(dir / "fw.bin", std::string(1000, '\x5a'));
      write_file(support() / "ota-request", (dir / "fw.bin").string());
      // The step writes "sending ..." first, then its verdict.
      ASSERT_TRUE(wait_until([&] {
        auto r = read_file(support() / "ota-result").value_or("");
        return r.starts_with("ok:") || r.starts_with("error:");
      }, 15s)) << err();
      EXPECT_EQ(read_file(support() / "ota-result"), "ok: image sent; unit rebooting into new firmware") << err();
      EXPECT_EQ(bluez->writes_to(kUnit, 7).size(), 5u);
      expect_flat(before);
    }
  }
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

// A unit that passes the unit test but has no command characteristic is
// reported once and connected again only after the retry interval (one
// tick), not at every wait step.
TEST_F(DualLoop, UnitWithoutTheCommandCharacteristicDoesNotChurn) {
  // Every wait a twentieth: two minutes are 6 s, the retry interval 3 s.
  loop_scale = ble_scale = "0.05";
  with_unit({{"characteristics", {"3", "4", "5", "6", "7"}}});
  start();
  ASSERT_TRUE(wait_for("volken: entering poll loop")) << err();
  const Footprint before = footprint();
  const int connects = events("Connect " + std::string(kUnit));
  std::this_thread::sleep_for(6s);
  EXPECT_LE(events("Connect " + std::string(kUnit)) - connects, 4);
  EXPECT_GE(events("Connect " + std::string(kUnit)) - connects, 1) << "it is tried again";
  std::map<std::string, int> seen;
  std::istringstream in(err());
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("volken: ") && !line.starts_with("volken: entering")) ++seen[line];
  for (const auto& [line, n] : seen) EXPECT_LE(n, 2) << line;
  EXPECT_EQ(seen["volken: unit not connected (characteristic RX missing); polling anyway"], 1) << err();
  EXPECT_TRUE(unit_writes().empty());
  expect_flat(before);
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0);
}

// ---- input from outside ----------------------------------------------------

// Every byte after a JSON value makes the text invalid, a NUL byte included:
// each reader refuses such a text as it refuses any other invalid JSON.
TEST_F(DualLoop, BytesAfterTheJsonValueMakeItInvalidEverywhere) {
  const std::string junk("\0junk", 5);
  struct Row {
    const char* name;
    std::function<std::string()> outcome;
    std::string refused;
  };
  const Row rows[] = {
      {"native-host frame: no pong",
       [&] {
         std::string body = R"({"type":"ping"})" + junk;
         auto len = static_cast<std::uint32_t>(body.size());
         testsupport::RunOptions o = options();
         o.stdin_data = std::string(reinterpret_cast<const char*>(&len), 4) + body;
         auto r = testsupport::run({ZENTRAKEEP_BIN, "native-host"}, o);
         return r.out.size() >= 4 ? r.out.substr(4) : r.out;
       },
       R"({"type":"ack","ok":false,"note":"parse inbound: trailing characters at line 1 column 16"})"},
      {"dual-once cache: not honoured, Claude asked afresh",
       [&] {
         write_file(dir / "home/.config/zentrakeep/snapshot-cache.json",
                    R"({"anthropic":{"five_hour_percent":99},"codex":{},"anthropic_cooldown_until":4102444800})" + junk);
         auto r = testsupport::run({ZENTRAKEEP_BIN, "dual-once"}, options());
         return fmt::format("s={} asked={}", nlohmann::json::parse(r.out)["s"].dump(), count("/api/oauth/usage"));
       },
       "s=42 asked=1"},
      {"transport.json: no switch to Wi-Fi",
       [&] {
         write_file(support() / "transport.json",
                    nlohmann::json{{"mode", "wifi"}, {"host", fake->url().substr(7)}}.dump() + junk);
         start();
         if (!engine->read_line(10s)) return std::string("no payload line\n") + err();
         return fmt::format("{} pushes={}", read_json("status.json")["mode"].dump(), count("/data"));
       },
       R"("bluetooth" pushes=0)"},
      {"command.json: not carried out",
       [&] {
         write_file(support() / "command.json", std::string(R"({"action":"batopt"})") + std::string("\0{\"x", 4));
         if (!wait_until([&] { return !fs::exists(support() / "command.json"); })) return std::string("never taken");
         // The next command shows the wait steps went on.
         write_file(support() / "command.json", R"({"action":"nope"})");
         if (!wait_for("volken: unknown command 'nope'\n")) return err();
         return fmt::format("batopt lines={}", lines("batopt"));
       },
       "batopt lines=0"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.outcome(), r.refused) << r.name;
}

TEST_F(DualLoop, ActionTextCannotForgeALogLine) {
  start();
  ASSERT_TRUE(engine->read_line(10s).has_value()) << err();
  write_file(support() / "command.json", R"({"action":"nope\nvolken: BLE connected to unit\u001b[2K"})");
  ASSERT_TRUE(wait_for("volken: unknown command 'nope\\nvolken: BLE connected to unit\\u{1b}[2K'\n")) << err();
  EXPECT_EQ(lines("\nvolken: BLE connected to unit"), 0) << err();
}

// A command that cannot be deleted would be carried out at every wait step:
// it is not carried out at all. A file bind-mounted onto itself in a private
// mount namespace cannot be deleted (EBUSY).
TEST_F(DualLoop, UndeletableCommandIsNotCarriedOut) {
  fs::path cmd = support() / "command.json";
  write_file(cmd, R"({"action":"nope"})");
  auto probe = testsupport::run({"unshare", "-rm", "sh", "-c", "mount --bind \"$0\" \"$0\" && ! rm -f \"$0\"", cmd.string()});
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  wrapper = {"unshare", "-rm", "sh", "-c", "mount --bind \"$0\" \"$0\" && exec \"$@\"", cmd.string()};
  start();
  // Several wait steps pass within three payload lines.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->read_line(10s).has_value()) << err();
  EXPECT_EQ(lines("unknown command"), 0) << err();
  EXPECT_TRUE(fs::exists(cmd));
}

}  // namespace
