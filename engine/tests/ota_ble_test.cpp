// The firmware step over a fake unit on the fake BlueZ, through the link
// owner: the request taken, the cable route passed over (no USB port), the
// image sent in chunks over a live, subscribed link.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "firmware/ota_request.h"
#include "link/ble.h"
#include "platform/serial.h"
#include "runtime/unit_link.h"
#include "testsupport/bluez_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::FakeBluez;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::string kA = "C0:FF:EE:00:00:01";
// Longer than the fake unit's restart after a successful update (30 ms).
constexpr auto kUnitRestart = std::chrono::milliseconds(200);

class OtaOverBluez : public testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    serial::set_enumerator([] { return serial::PortList(std::vector<serial::PortInfo>{}); });
  }
  void TearDown() override {
    link_.reset();
    fake_.reset();
    serial::set_enumerator({});
  }

  void start(nlohmann::json unit) {
    unit["address"] = kA;
    unit["known"] = true;
    fake_ = std::make_unique<FakeBluez>(nlohmann::json{{"units", {unit}}});
    ble::Timing t;
    t.connect = t.discover_services = t.write = t.telemetry_read = t.is_connected = 2000ms;
    t.scan = t.broadcast_scan = 300ms;
    t.firmware = {.ready_timeout = 300ms, .ready_poll = 10ms, .verify_timeout = 300ms, .verify_poll = 10ms};
    auto s = ble::BleSession::create(ble_central::open_bluez(fake_->bus_address()), t);
    ASSERT_TRUE(s) << s.error().to_string();
    link_ = std::make_unique<UnitLink>(ble_link_session(std::move(*s), [] {}), link_error_);
    ASSERT_TRUE(link_->ensure_link());
  }

  /// Queues an image of `size` bytes and runs the firmware step.
  std::string run_request(size_t size) {
    write_file(home_ / "fw.bin", std::string(size, '\x42'));
    write_file(support() / "ota-request", (home_ / "fw.bin").string() + "\n");
    testing::internal::CaptureStderr();
    link_->maybe_process_ota();
    return testing::internal::GetCapturedStderr();
  }

  fs::path support() const { return home_ / "Library/Application Support/VOLKEN"; }

  testsupport::TestHome home_;
  std::unique_ptr<FakeBluez> fake_;
  std::string link_error_;
  std::unique_ptr<UnitLink> link_;
};

}  // namespace

TEST_F(OtaOverBluez, ImageGoesInChunksAndTheUnitIsForgotten) {
  start({});
  auto err = run_request(1000);
  EXPECT_EQ(read_file(support() / "ota-result"), "ok: image sent; unit rebooting into new firmware") << err;
  EXPECT_NE(err.find("[ota] cable route unavailable (no unit on USB); falling back to Bluetooth\n"), std::string::npos);
  std::vector<size_t> sizes;
  for (const auto& chunk : fake_->writes_to(kA, 7)) sizes.push_back(chunk.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{240, 240, 240, 240, 40}));
  auto commands = fake_->writes_to(kA, 2);
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2], R"({"cmd":"ota_begin","size":1000,"md5":""})");
  EXPECT_EQ(commands.back(), R"({"cmd":"ota_end"})");
  EXPECT_EQ(read_file(support() / "ota-progress"), R"({"pct":100,"done":0,"total":0})");
  EXPECT_FALSE(link_->is_connected());
  EXPECT_FALSE(fs::exists(support() / "ota-request"));
}

TEST_F(OtaOverBluez, RefusalsAndMissingCharacteristicReachOtaResult) {
  start({{"ota_begin_reply", "err"}});
  run_request(500);
  EXPECT_EQ(read_file(support() / "ota-result"), R"(error: GATT write failed: unit rejected update: {"ota":"err"})");
  EXPECT_TRUE(fake_->writes_to(kA, 7).empty());
  EXPECT_TRUE(link_->is_connected());  // a failed transfer leaves the link as it was

  fake_->set_unit(kA, {{"ota_begin_reply", "ready"}, {"ota_end_reply", "err"}});
  run_request(500);
  EXPECT_EQ(read_file(support() / "ota-result"),
            R"(error: GATT write failed: unit rejected the image after transfer: {"ota":"err"})");
}

TEST_F(OtaOverBluez, UnitWithoutFirmwareDataCharacteristic) {
  start({{"characteristics", {"2", "3", "4", "5", "6"}}});
  auto err = run_request(500);
  EXPECT_EQ(read_file(support() / "ota-result"), "error: characteristic OTA missing");
  EXPECT_NE(err.find("[ota] failed: characteristic OTA missing\n"), std::string::npos);
}

TEST_F(OtaOverBluez, SilentUnitFailsAfterTheSessionsWaits) {
  start({{"ota_begin_reply", nullptr}});
  auto t0 = std::chrono::steady_clock::now();
  run_request(500);
  EXPECT_EQ(read_file(support() / "ota-result"), "error: GATT write failed: timed out waiting for unit to open the slot");
  fake_->set_unit(kA, {{"ota_begin_reply", "ready"}, {"ota_end_reply", nullptr}});
  run_request(500);
  EXPECT_EQ(read_file(support() / "ota-result"),
            "error: GATT write failed: unit never confirmed the image after transfer (no ok/err within 45s)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // the 20 s and 45 s waits, shortened
}

// The unit restarts into each image (its link drops); the next update asks
// for a live link, which is a new one, subscribed again, so the unit's
// ready reply reaches the transfer.
TEST_F(OtaOverBluez, TwoUpdatesInARowBothSucceed) {
  start({{"ota_end_reply", "auto"}, {"ota_version", "2.0.0"}});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    fake_->clear_events();
    auto err = run_request(600);
    EXPECT_EQ(read_file(support() / "ota-result"), "ok: image sent; unit rebooting into new firmware") << err;
    auto events = fake_->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "StartNotify " + kA + " 0003"), i == 0 ? 0 : 1);
    // The unit restarts 30 ms after its verdict and drops whatever link it
    // has then; the next update starts once it runs the new image.
    std::this_thread::sleep_for(kUnitRestart);
  }
  EXPECT_EQ(link_->connections(), 2u);
}
