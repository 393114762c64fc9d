// The firmware step of the running engine ("zentrakeep oauth") while a USB
// serial device that never stops talking is plugged in: a board that prints
// a line every 10 ms and never answers the boot loader's SYNC. The engine
// runs in a mount namespace of its own in which the simulator's
// pseudo-terminal is the only serial port, /dev/ttyACM0, a USB port as the
// serial library enumerates it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testsupport/bluez_fixture.h"
#include "testsupport/esp_sim.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;
using testsupport::write_script;

namespace {

// Runs "$@" where /dev and /sys/class/tty show one serial port, ttyACM0,
// attached through USB, that is the pseudo-terminal $1. $2 is a folder for
// the machine's own /dev; $3 and $4 are the caller's user and group, which
// the program runs as (a nested user namespace undoes the mapping to root
// that mounting needed).
constexpr const char* kOnePortScript = R"sh(set -e
pty="$1"; root="$2"; uid="$3"; gid="$4"; shift 4
mkdir -p "$root/dev"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=755 ports /dev
for e in "$root"/dev/*; do
  n=${e##*/}
  [ "$n" = pts ] || ln -s "$e" "/dev/$n"
done
mkdir /dev/pts
mount --rbind "$root/dev/pts" /dev/pts
ln -s "$pty" /dev/ttyACM0
mount -t tmpfs -o mode=755 ttys /sys/class/tty
ln -s ../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0 /sys/class/tty/ttyACM0
exec unshare -U --map-user="$uid" --map-group="$gid" -- "$@"
)sh";

constexpr const char* kUnit = "C0:FF:EE:00:00:01";
constexpr const char* kParentGoneLine = "volken: launching app exited \u2014 shutting down (no orphan left behind)\n";

class CableStep : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    write_file(home / ".codex/auth.json", R"({"tokens":{"access_token":"c"}})");
    write_file(home / ".claude/.credentials.json",
               R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":4102444800000}})");
    nlohmann::json routes = {
        {"routes",
         {{{"path", "/api/oauth/usage"}, {"status", 200},
           {"body", R"({"five_hour":{"utilization":42,"resets_at":"2099-01-01T00:00:00Z"}})"}},
          {{"path", "/backend-api/wham/usage"}, {"status", 200},
           {"body", R"({"rate_limit":{"primary_window":{"used_percent":7,"limit_window_seconds":18000}}})"}}}}};
    write_file(dir / "routes.json", routes.dump());
    fake = std::make_unique<testsupport::FakeServer>("http_fake.py",
                                                     std::vector<std::string>{"--routes", (dir / "routes.json").string()});
    bluez = std::make_unique<testsupport::FakeBluez>(nlohmann::json{
        {"units", {{{"address", kUnit}, {"known", true}, {"ota_end_reply", "auto"}}}}});
    fs::create_directories(home.support());
    home.tools_first(dir / "bin");
    home.endpoints(fake->url());
    home.use_system_bus(bluez->bus_address());
    // Wait steps of 0.5 s.
    home.set("VOLKEN_LOOP_TIME_SCALE", "0.1");
    home.set("VOLKEN_BLE_TIME_SCALE", "0.1");
  }

  /// False (and the test skipped) where no private mount namespace can be made.
  bool namespaces_work() {
    auto probe = testsupport::run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs probe /sys/class/tty"});
    if (probe.exit_code == 0) return true;
    skipped = "no private mount namespace here: " + probe.err;
    return false;
  }

  /// Starts the engine with the talking device as its only serial port,
  /// through `launcher` (arguments of app_launcher.py) when given.
  void start(std::vector<std::string> launcher = {}) {
    std::vector<std::string> argv = {"unshare", "-rm", "sh", "-c", kOnePortScript, "sh", talking.pty(),
                                     (home.root() / "machine").string(), std::to_string(getuid()),
                                     std::to_string(getgid())};
    if (!launcher.empty()) {
      argv.insert(argv.end(), {"python3", std::string(VOLKEN_FAKES_DIR) + "/app_launcher.py", "--stderr", log()});
      argv.insert(argv.end(), launcher.begin(), launcher.end());
      argv.push_back("--");
    }
    argv.insert(argv.end(), {ZENTRAKEEP_BIN, "oauth"});
    engine = std::make_unique<testsupport::Background>(argv, home.options(), log());
  }

  /// Queues a firmware image once the engine has delivered to the unit.
  void queue_image() {
    ASSERT_TRUE(wait_until([&] { return !bluez->writes_to(kUnit, 2).empty(); }, 20s)) << err();
    write_file(dir / "fw.bin", std::string(1000, '\x5a'));
    write_file(home.support() / "ota-request", (dir / "fw.bin").string());
  }

  std::string log() const { return (dir / "stderr.log").string(); }
  std::string err() const { return read_file(log()).value_or(""); }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
  }
  template <class F>
  static bool wait_until(F done, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (done()) return true;
    return done();
  }

  testsupport::TempDir dir;
  testsupport::TestHome home;
  EspSim talking{std::vector<std::string>{"--chatter", "10"}};
  std::unique_ptr<testsupport::FakeServer> fake;
  std::unique_ptr<testsupport::FakeBluez> bluez;
  std::unique_ptr<testsupport::Background> engine;
  std::string skipped;
};

const std::string kTrying = "[cable] trying /dev/ttyACM0\n";

}  // namespace

// The cable step gives the port up as one without a boot loader, the image
// goes over Bluetooth, and the loop goes on (status.json is written again).
TEST_F(CableStep, TalkingDeviceIsGivenUpAndTheLoopGoesOn) {
  if (!namespaces_work()) GTEST_SKIP() << skipped;
  start();
  ASSERT_NO_FATAL_FAILURE(queue_image());
  ASSERT_TRUE(wait_for(kTrying, 10s)) << err();
  const auto began = std::chrono::steady_clock::now();
  fs::remove(home.support() / "status.json");
  ASSERT_TRUE(wait_for("[ota] cable route unavailable (no eligible unit on USB); falling back to Bluetooth\n", 30s))
      << err();
  EXPECT_LE(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_NE(err().find(kTrying + "[cable] /dev/ttyACM0: no ESP bootloader (no answer to SYNC from the boot loader "
                                 "(wrong boot mode?))\n"),
            std::string::npos)
      << err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(home.support() / "status.json"); }, 10s)) << err();
  ASSERT_TRUE(wait_until([&] { return read_file(home.support() / "ota-result").value_or("").starts_with("ok:"); }, 10s))
      << err();
  EXPECT_EQ(read_file(home.support() / "ota-result"), "ok: image sent; unit rebooting into new firmware");
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0) << err();
}

// Ctrl-C, and the end of the app that started the engine, end it during the
// cable step as in any other wait step: no Bluetooth transfer is begun.
TEST_F(CableStep, CtrlCAndTheAppsEndStopTheEngineDuringTheStep) {
  if (!namespaces_work()) GTEST_SKIP() << skipped;
  start();
  ASSERT_NO_FATAL_FAILURE(queue_image());
  ASSERT_TRUE(wait_for(kTrying, 10s)) << err();
  std::this_thread::sleep_for(500ms);  // inside the connect
  const auto sent = std::chrono::steady_clock::now();
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(5s), 0) << err();
  EXPECT_LE(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_TRUE(err().ends_with("volken: stop signal received, exiting\n")) << err();
  EXPECT_EQ(err().find("[ota] pushing"), std::string::npos) << err();

  // The app is killed once the step has begun: the engine ends as from any
  // wait step, within two of them (the margin the loop's own test allows).
  fs::remove(log());
  bluez->clear_writes(kUnit);
  start({"--mode", "subreaper", "--kill-when", "[cable] trying /dev/ttyACM0"});
  ASSERT_NO_FATAL_FAILURE(queue_image());
  std::optional<std::string> report;
  while ((report = engine->read_line(30s)) && !report->starts_with("EXIT") && !report->starts_with("EARLY")) {
  }
  ASSERT_TRUE(report) << err();
  int code = -1, ms = 0;
  ASSERT_EQ(std::sscanf(report->c_str(), "EXIT %d %d", &code, &ms), 2) << *report << "\n" << err();
  EXPECT_EQ(code, 0) << err();
  EXPECT_LE(ms, 1000) << err();
  EXPECT_TRUE(err().ends_with(kParentGoneLine)) << err();
  EXPECT_EQ(err().find("[ota] pushing"), std::string::npos) << err();
}
