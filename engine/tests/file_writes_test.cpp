// The engine's writes as the real binary makes them, against hostile files
// in its folders: a FIFO never holds it up, and a symbolic link in a
// written file's place never carries the write out of the folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

constexpr const char* kUnit = "C0:FF:EE:00:00:01";

class FileWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(support());
    write_script(dir / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    write_file(dir / "home/.codex/auth.json", R"({"tokens":{"access_token":"c"}})");
    // No cable route on this machine, whatever is plugged in.
    write_file(support() / "cable-disabled", "");
    nlohmann::json routes = {
        {"routes",
         {{{"path", "/api/oauth/usage"},
           {"status", 200},
           {"body", R"({"five_hour":{"utilization":42,"resets_at":"2099-01-01T00:00:00Z"}})"}},
          {{"path", "/backend-api/wham/usage"},
           {"status", 200},
           {"body", R"({"rate_limit":{"primary_window":{"used_percent":7,"limit_window_seconds":18000}}})"}},
          {{"method", "POST"},
           {"path", "/v1/oauth/token"},
           {"status", 200},
           {"body", R"({"access_token":"new-at","refresh_token":"new-rt","expires_in":3600})"}}}}};
    write_file(dir / "routes.json", routes.dump());
    fake = std::make_unique<testsupport::FakeServer>("http_fake.py",
                                                     std::vector<std::string>{"--routes", (dir / "routes.json").string()});
  }

  fs::path support() const { return dir / "home/Library/Application Support/VOLKEN"; }
  fs::path config() const { return dir / "home/.config/zentrakeep"; }

  testsupport::RunOptions options() {
    home.tools_first(dir / "bin");
    home.endpoints(fake->url());
    home.set("VOLKEN_LOOP_TIME_SCALE", "0.01");
    home.set("VOLKEN_BLE_TIME_SCALE", "0.1");
    if (bluez) home.use_system_bus(bluez->bus_address());
    return home.options();
  }
  void start_daemon() {
    bluez = std::make_unique<testsupport::FakeBluez>(
        nlohmann::json{{"units", {{{"address", kUnit}, {"known", true}, {"scan", R"({"nets":["Home"]})"}}}}});
    engine = std::make_unique<testsupport::Background>(std::vector<std::string>{ZENTRAKEEP_BIN, "oauth"}, options(),
                                                       (dir / "stderr.log").string());
  }
  std::string err() { return read_file(dir / "stderr.log").value_or(""); }
  template <class F>
  bool wait_until(F done, std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool wait_for(const std::string& text) {
    return wait_until([&] { return err().find(text) != std::string::npos; });
  }
  std::vector<std::string> unit_payloads() { return bluez->writes_to(kUnit, 2); }

  /// Puts a link at `at` to a file outside both folders ("untouched"), or
  /// to none there yet.
  fs::path link_out(const fs::path& at, bool dangling = false) {
    fs::path target = dir / "outside" / at.filename();
    if (!dangling) write_file(target, "untouched");
    fs::create_directories(target.parent_path());
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
    return target;
  }

  TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
  std::unique_ptr<testsupport::FakeServer> fake;
  std::unique_ptr<testsupport::FakeBluez> bluez;
  std::unique_ptr<testsupport::Background> engine;
};

TEST_F(FileWrites, FifoAtTheCachedAddressDoesNotKeepThePayloadFromTheUnit) {
  write_file(dir / "home/.claude/.credentials.json",
             R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":4102444800000}})");
  fs::create_directories(config());
  ASSERT_EQ(::mkfifo((config() / "ble-address").c_str(), 0600), 0);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return !unit_payloads().empty(); })) << err();
  EXPECT_EQ(nlohmann::json::parse(unit_payloads().front())["s"], 42);
  ASSERT_TRUE(wait_until([&] {
    auto status = nlohmann::json::parse(read_file(support() / "status.json").value_or(""), nullptr, false);
    return !status.is_discarded() && status["ble_connected"] == true;
  })) << err();
  struct stat st {};
  ASSERT_EQ(::lstat((config() / "ble-address").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0) << err();
}

// Every file the engine writes, each with a link in its place. The daemon
// runs with a unit, an expired credential (refreshed and written back), the
// "wifi" and "scan_wifi" commands and a firmware request; "dual-once" and
// "ota" run on their own.
TEST_F(FileWrites, LinkInAWrittenFilesPlaceLeavesItsTargetAlone) {
  struct Case {
    fs::path at;
    bool replaced;  // in-place writes refuse a link; a replace puts a file in its place
    bool dangling = false;
  } cases[] = {
      {support() / "status.json", false},
      {support() / "transport.json", false},
      {support() / "wifi_networks.json", false},
      {support() / "ota-result", false},
      {support() / "ota-progress", true},
      {support() / "claude_oauth.json", true},
      // A link to an address would be read and, leading nowhere, deleted:
      // one to nothing makes the engine scan and then save the address.
      {config() / "ble-address", false, true},
      {config() / "snapshot-cache.json", false},
  };
  std::map<fs::path, fs::path> targets;
  for (const auto& c : cases) targets[c.at] = link_out(c.at, c.dangling);
  // The credential is read through its link and refreshed at the first poll.
  write_file(targets[support() / "claude_oauth.json"],
             R"({"accessToken":"old-at","refreshToken":"old-rt","expiresAt":1000})");
  const std::string credential = read_file(targets[support() / "claude_oauth.json"]).value_or("");

  start_daemon();
  ASSERT_TRUE(wait_until([&] { return !unit_payloads().empty(); })) << err();
  ASSERT_TRUE(wait_for("volken: BLE connected to unit\n")) << err();
  write_file(support() / "command.json", R"({"action":"scan_wifi"})");
  ASSERT_TRUE(wait_for("volken: scan found 1 networks\n")) << err();
  write_file(support() / "command.json", R"({"action":"wifi","ssid":"Home","pass":"p"})");
  ASSERT_TRUE(wait_for("volken: sent Wi-Fi creds to unit; switching to Wi-Fi\n")) << err();
  // transport.json was not written, so delivery stays on Bluetooth and the
  // firmware step still runs.
  write_file(dir / "fw.bin", std::string(600, 'F'));
  write_file(support() / "ota-request", (dir / "fw.bin").string());
  ASSERT_TRUE(wait_until([&] { return !fs::exists(support() / "ota-request") && !fs::is_symlink(support() / "ota-progress"); }))
      << err();
  ASSERT_TRUE(wait_until([&] { return bluez->writes_to(kUnit, 7).size() == 3; })) << err();
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0) << err();

  auto once = testsupport::run({ZENTRAKEEP_BIN, "dual-once"}, options());
  EXPECT_EQ(once.exit_code, 0) << once.err;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.string());
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(targets[c.at]));
    } else {
      const std::string before = c.at.filename() == "claude_oauth.json" ? credential : "untouched";
      EXPECT_EQ(read_file(targets[c.at]).value_or("?"), before);
    }
    EXPECT_EQ(fs::is_symlink(c.at), !c.replaced);
  }
  auto written_back = nlohmann::json::parse(read_file(support() / "claude_oauth.json").value_or(""), nullptr, false);
  EXPECT_EQ(written_back["accessToken"], "new-at");
  EXPECT_EQ(read_file(support() / "ota-progress").value_or(""), R"({"pct":100,"done":0,"total":0})");

  // `zentrakeep ota` says why it cannot queue the request.
  fs::path request_target = link_out(support() / "ota-request");
  auto ota = testsupport::run({ZENTRAKEEP_BIN, "ota", (dir / "fw.bin").string()}, options());
  EXPECT_EQ(ota.exit_code, 1);
  EXPECT_EQ(ota.err, "volken ota: could not queue request: Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(read_file(request_target).value_or("?"), "untouched");
}

}  // namespace
