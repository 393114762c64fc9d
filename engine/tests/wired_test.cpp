// Cable flashing against boot-loader simulators offered as USB ports.

#include "firmware/wired.h"
#include "firmware/ota_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <iterator>
#include <thread>

#include "platform/cancel.h"
#include "testsupport/esp_sim.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const wired::Timing kFast{.flasher_read_timeout = 3000ms,
                          .restart_pause = 500ms,
                          .listen_read_timeout = 100ms,
                          .listen_window = 3000ms,
                          .backup_pulse = 10ms,
                          .connect_attempts = 3};

class Wired : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    fs::create_directories(support());
    // Ports of simulators with modem lines pass their line changes on.
    serial::set_opener([this](const std::string& name, uint32_t baud, std::chrono::milliseconds t) {
      auto port = serial::Port::open_system(name, baud, t);
      auto lines = lines_.find(name);
      if (!port || lines == lines_.end()) return port;
      return serial::OpenResult(std::make_unique<LinePort>(std::move(*port), lines->second));
    });
  }
  void TearDown() override {
    serial::set_enumerator({});
    serial::set_opener({});
  }

  /// A chip with modem lines behind the USB-Serial/JTAG unit (or `circuit`).
  std::unique_ptr<EspSim> chip(std::vector<std::string> args = {}, const std::string& circuit = "jtag") {
    fs::path fifo = home_ / ("lines" + std::to_string(++chips_));
    return std::make_unique<EspSim>(std::move(args), circuit, fifo);
  }
  /// The resets the chip saw ("download" or "app"), from its log, once the
  /// last of them boots the application (the simulator takes the line
  /// changes in on its own time) or a second has passed.
  static std::vector<std::string> resets(const fs::path& log) {
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(20ms)) {
      out.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("reset ")) out.push_back(line.substr(6));
      if (!out.empty() && out.back() == "app") break;
    }
    return out;
  }

  fs::path support() const { return home_ / "Library/Application Support/VOLKEN"; }

  /// Offers each simulator as a USB port named like the unit's on macOS.
  void offer(std::vector<std::pair<EspSim*, serial::PortInfo>> ports) {
    std::vector<serial::PortInfo> list;
    int i = 0;
    for (auto& [sim, info] : ports) {
      if (sim) {
        fs::path link = home_ / ("cu.usbmodem110" + std::to_string(++i));
        fs::create_symlink(sim->pty(), link);
        if (info.name.empty()) info.name = link.string();
        if (!sim->lines().empty()) lines_[info.name] = sim->lines();
      }
      list.push_back(info);
    }
    serial::set_enumerator([list] { return serial::PortList(list); });
  }
  static serial::PortInfo usb() { return {.usb = true, .vid = 0x303A, .pid = 0x1001}; }

  std::pair<std::expected<void, std::string>, std::string> flash(const std::vector<uint8_t>& image) {
    testing::internal::CaptureStderr();
    auto r = wired::try_wired_flash(image, kFast);
    return {r, testing::internal::GetCapturedStderr()};
  }

  std::vector<uint8_t> dumped(const fs::path& p, size_t at_least) {
    std::vector<uint8_t> flash;
    for (int i = 0; i < 200 && flash.size() < at_least; ++i) {
      std::ifstream f(p, std::ios::binary);
      flash.assign(std::istreambuf_iterator<char>(f), {});
      if (flash.size() < at_least) std::this_thread::sleep_for(20ms);
    }
    return flash;
  }

  testsupport::TestHome home_;
  std::map<std::string, fs::path> lines_;
  int chips_ = 0;
};

std::vector<uint8_t> image_of(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
  return v;
}

}  // namespace

TEST_F(Wired, FlashesReadsBackTheMiddlePageAndHearsTheReboot) {
  fs::path dump = home_ / "flash.bin";
  auto sim = chip({"--mac", "48:27:E2:61:B0:D4", "--dump", dump.string(), "--log", (home_ / "cmds.log").string()});
  offer({{sim.get(), usb()}});
  // An allow-list entry in upper case with blanks around it, a comment, a CRLF.
  write_file(support() / "wired-flash-allowlist", "# bench units\r\n  48:27:E2:61:B0:D4 \r\n\n");
  write_file(support() / "ota-progress", "old");

  auto image = image_of(20000);
  auto [r, err] = flash(image);
  ASSERT_TRUE(r) << r.error() << "\n" << err;
  EXPECT_NE(err.find("[cable] trying " + (home_ / "cu.usbmodem1101").string() + "\n"), std::string::npos);
  EXPECT_NE(err.find("[cable] flashing unit 48:27:e2:61:b0:d4 via "), std::string::npos) << err;
  // 1 KiB blocks of 20,000 bytes: 5 %, then 10 % (2,048 bytes) is the first tens line.
  EXPECT_NE(err.find("via " + (home_ / "cu.usbmodem1101").string() + "\n  over the cable: 10%\n"), std::string::npos);
  EXPECT_NE(err.find("[cable] readback verified on attempt 1\n"), std::string::npos);
  EXPECT_NE(err.find("[cable] unit rebooted (boot chatter heard, single boot)\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("[cable] done \u2014 unit rebooting into the new firmware\n")) << err;

  EXPECT_EQ(read_file(support() / "ota-progress"), R"({"pct":100,"done":19,"total":19,"via":"usb"})");
  EXPECT_FALSE(fs::exists(support() / "ota-progress.tmp"));
  auto flash = dumped(dump, 0x20000);
  ASSERT_GE(flash.size(), 0x20000u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
  EXPECT_TRUE(std::all_of(flash.begin() + 0xE000, flash.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));

  // The read-back page of a 20,000-byte image lies at 0x10000 + 8,192: the
  // first READ_FLASH_SLOW asks for 0x12000.
  auto cmds = read_file(home_ / "cmds.log").value_or("");
  EXPECT_NE(cmds.find("0e 8 12000\n"), std::string::npos);
  EXPECT_EQ(cmds.find("0e 8 10000\n"), std::string::npos);
  EXPECT_EQ(wired::readback_offset(20000), 8192u);
  EXPECT_EQ(wired::readback_offset(8191), 0u);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / ("volken-cable-probe-" + std::to_string(getpid()))));
  // Into the boot loader once, out of it once: a single boot.
  EXPECT_EQ(resets(home_ / "cmds.log"), (std::vector<std::string>{"download", "app"}));
}

TEST_F(Wired, RouteOffOrNoPort) {
  offer({});
  EXPECT_EQ(flash(image_of(10)).first.error(), "no unit on USB");

  // A port named usbmodem that is not USB does not count as tried.
  offer({{nullptr, {.name = "/dev/cu.usbmodem9", .usb = false}}, {nullptr, {.name = "/dev/ttyS0", .usb = true}}});
  auto [r, err] = flash(image_of(10));
  EXPECT_EQ(r.error(), "no unit on USB");
  EXPECT_EQ(err, "");

  serial::set_enumerator([] { return serial::PortList(std::unexpected(std::string("no sysfs"))); });
  EXPECT_EQ(flash(image_of(10)).first.error(), "port scan: no sysfs");

  // The marker turns the route off whether it is a file or a folder.
  fs::create_directories(support() / "cable-disabled");
  EXPECT_EQ(flash(image_of(10)).first.error(), "cable lane disabled on this machine");
  fs::remove(support() / "cable-disabled");
  write_file(support() / "cable-disabled", "");
  EXPECT_EQ(flash(image_of(10)).first.error(), "cable lane disabled on this machine");
}

TEST_F(Wired, CablePortsAreUsbCdcAcmPortsOfAnyVendor) {
  struct Case {
    serial::PortInfo port;
    bool cable;
  } cases[] = {
      {{.name = "/dev/ttyACM0", .usb = true, .vid = 0x303A, .pid = 0x1001}, true},  // the chip's USB-Serial/JTAG
      {{.name = "/dev/ttyACM1", .usb = true, .vid = 0x1A86, .pid = 0x55D4}, true},  // CH9102
      {{.name = "/dev/ttyACM2", .usb = true, .vid = 0x1A86, .pid = 0x55D3}, true},  // CH343
      {{.name = "/dev/ttyACM3", .usb = true, .vid = 0x2341, .pid = 0x0043}, true},
      {{.name = "/dev/cu.usbmodem1101", .usb = true}, true},
      {{.name = "/dev/ttyUSB0", .usb = true, .vid = 0x10C4, .pid = 0xEA60}, false},  // CP210x bridge
      {{.name = "/dev/ttyUSB1", .usb = true, .vid = 0x303A, .pid = 0x1001}, false},
      {{.name = "/dev/ttyS0", .usb = false}, false},
      {{.name = "/dev/rfcomm0", .usb = false}, false},  // Bluetooth serial
      {{.name = "/dev/ttyACM4", .usb = false}, false},
      {{.name = "/dev/cu.USBMODEM1101", .usb = true}, false},
      {{.name = "/dev/myttyACM0", .usb = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wired::is_cable_port(c.port), c.cable) << c.port.name;
}

TEST_F(Wired, PerPortFailuresMoveOnAndTheFirstFlashedPortIsTheResult) {
  // A port that will not open, one without a boot loader, one with a bad MAC
  // read, then a unit whose writes fail: its failure is the result, and the
  // good unit after it is never tried.
  auto silent = chip({"--no-bootloader"});
  auto bad_mac = chip({"--bad-mac"});
  auto failing = chip({"--fail-write"});
  fs::path good_log = home_ / "good.log";
  auto good = chip({"--log", good_log.string()});
  offer({{nullptr, {.name = (home_ / "cu.usbmodem-gone").string(), .usb = true}},
         {silent.get(), usb()},
         {bad_mac.get(), usb()},
         {failing.get(), usb()},
         {good.get(), usb()}});
  auto [r, err] = flash(image_of(3000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "flash write failed: block 1 of 3: command 0x03 failed: flash write error (0x08)");
  EXPECT_NE(err.find("cu.usbmodem-gone: cannot open ("), std::string::npos) << err;
  EXPECT_NE(err.find("cu.usbmodem1101: no ESP bootloader ("), std::string::npos) << err;
  EXPECT_NE(err.find("cu.usbmodem1102: cannot read MAC ("), std::string::npos) << err;
  EXPECT_NE(err.find("[cable] flashing unit 48:27:e2:61:b0:d4 via " + (home_ / "cu.usbmodem1103").string()),
            std::string::npos);
  EXPECT_EQ(err.find("cu.usbmodem1104"), std::string::npos) << err;
  EXPECT_EQ(read_file(good_log), "");
}

TEST_F(Wired, AllowListOfCommentsOnlyLetsNoUnitThrough) {
  auto sim = chip();
  offer({{sim.get(), usb()}});
  write_file(support() / "wired-flash-allowlist", "# nobody yet\n\n   \n");
  auto [r, err] = flash(image_of(10));
  EXPECT_EQ(r.error(), "no eligible unit on USB");
  EXPECT_NE(err.find(" is unit 48:27:e2:61:b0:d4 \u2014 not on the wired-flash allowlist, skipping\n"),
            std::string::npos)
      << err;
}

TEST_F(Wired, UnreadableAllowListMeansEveryUnitIsEligible) {
  auto sim = chip();
  offer({{sim.get(), usb()}});
  write_file(support() / "wired-flash-allowlist", "\xff\xfe not text\n");
  EXPECT_TRUE(flash(image_of(100)).first);
}

TEST_F(Wired, FolderAtTheAllowListPathIsUnreadableToo) {
  EspSim sim;
  offer({{&sim, usb()}});
  fs::create_directories(support() / "wired-flash-allowlist");
  auto [r, err] = flash(image_of(100));
  EXPECT_TRUE(r) << err;
}

TEST_F(Wired, EveryFailureAfterSyncRestartsTheChip) {
  // Whatever fails once the boot loader answered, the chip is reset out of
  // it: the last reset it saw boots its application.
  struct Case {
    const char* knob;
    const char* result;
    const char* line;  // on standard error
  } cases[] = {
      {"--unknown-chip", "no eligible unit on USB", ": no ESP bootloader (unknown chip id 99)\n"},
      {"--fail-baud", "no eligible unit on USB", ": no ESP bootloader (command 0x0f failed"},
      {"--bad-mac", "no eligible unit on USB", ": cannot read MAC ("},
      {"--fail-erase", "otadata erase failed: command 0x02 failed", "[cable] flashing unit "},
      {"--fail-write", "flash write failed: block 1 of 1: command 0x03 failed", "[cable] flashing unit "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    fs::path log = home_ / (std::string("log") + c.knob);
    auto sim = chip({c.knob, "--log", log.string()});
    offer({{sim.get(), usb()}});
    auto [r, err] = flash(image_of(100));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.result)) << r.error();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    auto seen = resets(log);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "download");
    EXPECT_EQ(seen.back(), "app") << "left in the boot loader";
    fs::remove(home_ / "cu.usbmodem1101");
  }
}

TEST_F(Wired, BridgeBoardIsResetThroughItsTransistors) {
  // A CDC-ACM bridge of another vendor: the bridge sequences, not the
  // USB-Serial/JTAG one, bring the chip into its boot loader.
  fs::path log = home_ / "cmds.log";
  auto sim = chip({"--log", log.string()}, "bridge");
  offer({{sim.get(), {.usb = true, .vid = 0x1A86, .pid = 0x55D4}}});
  auto [r, err] = flash(image_of(5000));
  ASSERT_TRUE(r) << r.error() << err;
  EXPECT_EQ(resets(log), (std::vector<std::string>{"download", "app"}));
  EXPECT_NE(err.find("[cable] unit rebooted (boot chatter heard, single boot)\n"), std::string::npos) << err;
}

TEST_F(Wired, PhantomFirstWriteIsRetriedAndSilentUnitGetsThePulse) {
  // A 1,000-byte image compares its bytes with the start of the page.
  auto sim = chip({"--phantom-first", "--silent-after-reset"});
  offer({{sim.get(), usb()}});
  auto [r, err] = flash(image_of(1000));
  ASSERT_TRUE(r) << r.error() << err;
  auto mismatch = err.find("[cable] attempt 1: readback mismatch (phantom write)\n");
  ASSERT_NE(mismatch, std::string::npos) << err;
  EXPECT_NE(err.find("  over the cable: 100%\n[cable] readback verified on attempt 2\n", mismatch), std::string::npos)
      << err;
  EXPECT_NE(err.find("[cable] silent after reset \u2014 backup pulse sent\n[cable] done"), std::string::npos) << err;
}

TEST_F(Wired, ProgressWritesEveryRiseAndPrintsExactTens) {
  wired::CableProgress p(100);
  testing::internal::CaptureStderr();
  p.init(0x10000, 100);
  std::vector<std::string> written;
  for (size_t count : {0, 5, 10, 13, 21, 30}) {
    p.update(count);
    written.push_back(read_file(support() / "ota-progress").value_or(""));
  }
  fs::remove(support() / "ota-progress");
  p.update(30);  // no rise: nothing written
  EXPECT_FALSE(fs::exists(support() / "ota-progress"));
  p.update(100);
  p.finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  over the cable: 0%\n  over the cable: 10%\n  over the cable: 30%\n  over the cable: 100%\n");
  EXPECT_EQ(written, (std::vector<std::string>{R"({"pct":0,"done":0,"total":0,"via":"usb"})",
                                               R"({"pct":5,"done":0,"total":0,"via":"usb"})",
                                               R"({"pct":10,"done":0,"total":0,"via":"usb"})",
                                               R"({"pct":13,"done":0,"total":0,"via":"usb"})",
                                               R"({"pct":21,"done":0,"total":0,"via":"usb"})",
                                               R"({"pct":30,"done":0,"total":0,"via":"usb"})"}));
  EXPECT_EQ(read_file(support() / "ota-progress"), R"({"pct":100,"done":0,"total":0,"via":"usb"})");

  // A total of 0 counts as 1; no folder: nothing written, nothing thrown.
  wired::CableProgress q(0);
  q.init(0, 0);
  testing::internal::CaptureStderr();
  q.update(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "  over the cable: 100%\n");
  EXPECT_EQ(read_file(support() / "ota-progress"), R"({"pct":100,"done":0,"total":0,"via":"usb"})");
  fs::remove_all(support());
  ble::write_ota_progress(5, 1, 2, ble::Route::Cable);
  EXPECT_FALSE(fs::exists(support()));
}

namespace {

// Ports of simulators without modem lines, in a session of the test's own.
class WiredTalkingPort : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    fs::create_directories(home_.support());
  }
  void TearDown() override { serial::set_enumerator({}); }

  /// Each simulator as a USB port named like the unit's on macOS, in order.
  std::vector<std::string> offer(const std::vector<EspSim*>& sims) {
    std::vector<std::string> names;
    std::vector<serial::PortInfo> list;
    for (EspSim* sim : sims) {
      fs::path link = home_.root() / ("cu.usbmodem20" + std::to_string(++ports_));
      fs::create_symlink(sim->pty(), link);
      names.push_back(link.string());
      list.push_back({.name = link.string(), .usb = true, .vid = 0x303A, .pid = 0x1001});
    }
    serial::set_enumerator([list] { return serial::PortList(list); });
    return names;
  }
  struct Outcome {
    std::expected<void, std::string> result;
    std::string err;
    std::chrono::steady_clock::duration took;
  };
  Outcome flash() {
    testing::internal::CaptureStderr();
    auto began = std::chrono::steady_clock::now();
    auto r = wired::try_wired_flash(image_of(3000), kFast);
    auto took = std::chrono::steady_clock::now() - began;
    return {r, testing::internal::GetCapturedStderr(), took};
  }
  static esp::ConnectOptions connect_options() { return {.attempts = kFast.connect_attempts}; }

  testsupport::TestHome home_;
  int ports_ = 0;
};

}  // namespace

// A device that prints a line every 10 ms and never answers SYNC is given up
// within its connect budget as a port without a boot loader; the route goes
// on with the next port.
TEST_F(WiredTalkingPort, IsGivenUpWithinItsBudgetAndTheNextPortIsTried) {
  EspSim talking({"--chatter", "10"});
  auto names = offer({&talking});
  auto alone = flash();
  ASSERT_FALSE(alone.result);
  EXPECT_EQ(alone.result.error(), "no eligible unit on USB");
  EXPECT_EQ(alone.err, "[cable] trying " + names[0] + "\n[cable] " + names[0] +
                           ": no ESP bootloader (no answer to SYNC from the boot loader (wrong boot mode?))\n");
  EXPECT_LE(alone.took, kFast.connect_attempts * esp::attempt_budget(connect_options()) + 1s);

  EspSim talking_too({"--chatter", "10"});
  EspSim unit;
  names = offer({&talking_too, &unit});
  auto then = flash();
  ASSERT_TRUE(then.result) << then.result.error() << "\n" << then.err;
  EXPECT_NE(then.err.find(names[0] + ": no ESP bootloader (no answer to SYNC"), std::string::npos) << then.err;
  EXPECT_NE(then.err.find("[cable] flashing unit 48:27:e2:61:b0:d4 via " + names[1] + "\n"), std::string::npos)
      << then.err;
}

// The engine's stop ends a cable flash that waits on a talking device within
// a few polls, and no other port is tried.
TEST_F(WiredTalkingPort, EngineStopEndsTheFlashAtOnce) {
  EspSim talking({"--chatter", "10"});
  EspSim unit;
  auto names = offer({&talking, &unit});
  std::atomic<bool> stop{false};
  const cancel::When stopping([&] { return stop.load(); });
  std::thread flip([&] {
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  auto out = flash();
  flip.join();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), wired::kStopped);
  EXPECT_TRUE(stopping.fired());
  EXPECT_EQ(out.err, "[cable] trying " + names[0] + "\n");
  EXPECT_LE(out.took, 500ms + 4 * cancel::kPoll + 500ms);
}
