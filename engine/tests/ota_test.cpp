// The firmware request and the Bluetooth transfer, against an in-process unit
// that answers like the firmware does.

#include "firmware/ble_transfer.h"
#include "firmware/ota_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const ble::FirmwareTiming kFast{.ready_timeout = 200ms, .ready_poll = 10ms, .verify_timeout = 300ms, .verify_poll = 10ms};

/// The unit's side of the exchange: "ready" after a begin, "ok" after the end
/// once every announced byte arrived ("err" otherwise); each can be replaced.
class FakeUnit : public ble::FirmwareLink {
 public:
  explicit FakeUnit(fs::path progress) : progress_(std::move(progress)) {}

  std::optional<std::string> begin_reply = R"({"ota":"ready"})";
  std::optional<std::string> end_reply;  // nothing: decide by the bytes received
  bool silent_after_end = false;
  std::optional<std::string> fail_command, fail_chunk;

  std::vector<std::string> commands;
  std::vector<size_t> chunks;
  std::vector<std::string> progress_seen;  // ota-progress as each chunk and the end arrive

  std::expected<void, std::string> write_command(std::span<const uint8_t> d) override {
    if (fail_command) return std::unexpected(*fail_command);
    std::string text(d.begin(), d.end());
    commands.push_back(text);
    if (text.find("ota_begin") != std::string::npos) {
      expected_ = std::stoul(text.substr(text.find("\"size\":") + 7));
      if (begin_reply) reply_ = begin_reply;
    } else {
      progress_seen.push_back(read_file(progress_).value_or("-"));
      if (silent_after_end) return {};
      reply_ = end_reply ? end_reply
                         : std::optional<std::string>(received_ == expected_ ? R"({"ota":"ok"})" : R"({"ota":"err"})");
    }
    return {};
  }
  std::expected<void, std::string> write_data(std::span<const uint8_t> d) override {
    if (fail_chunk && chunks.size() == 2) return std::unexpected(*fail_chunk);
    if (!chunks.empty()) progress_seen.push_back(read_file(progress_).value_or("-"));
    chunks.push_back(d.size());
    received_ += d.size();
    return {};
  }
  std::optional<std::string> reply() override { return reply_; }
  void clear_reply() override { reply_.reset(); }

 private:
  fs::path progress_;
  std::optional<std::string> reply_;
  size_t expected_ = 0, received_ = 0;
};

class Ota : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    fs::create_directories(support());
  }
  fs::path support() const { return home_ / "Library/Application Support/VOLKEN"; }

  std::pair<std::expected<void, ble::TransferError>, std::string> send(FakeUnit& unit, size_t size) {
    std::vector<uint8_t> image(size, 0x5A);
    testing::internal::CaptureStderr();
    auto r = ble::transfer_firmware(unit, image, "", kFast);
    return {r, testing::internal::GetCapturedStderr()};
  }

  testsupport::TestHome home_;
};

}  // namespace

TEST_F(Ota, ThousandBytesGoInFiveChunksWithProgressAndLines) {
  FakeUnit unit(support() / "ota-progress");
  auto [r, err] = send(unit, 1000);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(unit.commands, (std::vector<std::string>{R"({"cmd":"ota_begin","size":1000,"md5":""})", R"({"cmd":"ota_end"})"}));
  EXPECT_EQ(unit.chunks, (std::vector<size_t>{240, 240, 240, 240, 40}));
  EXPECT_EQ(unit.progress_seen, (std::vector<std::string>{R"({"pct":24,"done":0,"total":0})", R"({"pct":48,"done":0,"total":0})",
                                                          R"({"pct":72,"done":0,"total":0})", R"({"pct":96,"done":0,"total":0})",
                                                          R"({"pct":100,"done":0,"total":0})"}));
  EXPECT_EQ(err,
            "  over the air: 24%  (0 of 0 KB)\n"
            "  over the air: 48%  (0 of 0 KB)\n"
            "  over the air: 72%  (0 of 0 KB)\n"
            "  over the air: 96%  (0 of 0 KB)\n"
            "  over the air: image sent, waiting for the unit to verify it\u2026\n"
            "  over the air: unit verified the image and is rebooting into it.\n");
  EXPECT_EQ(read_file(support() / "ota-progress"), R"({"pct":100,"done":0,"total":0})");
  EXPECT_FALSE(fs::exists(support() / "ota-progress.tmp"));
}

TEST_F(Ota, OneMebibytePrintsOnlyTheFirstLineAndCountsKiB) {
  FakeUnit unit(support() / "ota-progress");
  auto [r, err] = send(unit, 1048576);
  ASSERT_TRUE(r);
  EXPECT_EQ(unit.chunks.size(), 4370u);
  EXPECT_TRUE(err.starts_with("  over the air: 0%  (0 of 1024 KB)\n  over the air: image sent")) << err.substr(0, 200);
  // Every whole percentage was written on its way up.
  EXPECT_NE(std::find(unit.progress_seen.begin(), unit.progress_seen.end(), R"({"pct":50,"done":512,"total":1024})"),
            unit.progress_seen.end());
  EXPECT_EQ(read_file(support() / "ota-progress"), R"({"pct":100,"done":1024,"total":1024})");
}

TEST_F(Ota, UnitRefusalsSilenceAndWriteFailures) {
  using K = ble::TransferError::Kind;
  struct Case {
    const char* name;
    std::function<void(FakeUnit&)> setup;
    K kind;
    std::string text;
    size_t chunks;
  } cases[] = {
      {"error before ready", [](FakeUnit& u) { u.begin_reply = R"({"ota":"err","why":"busy"})"; }, K::WriteFailed,
       R"(unit rejected update: {"ota":"err","why":"busy"})", 0},
      {"never ready", [](FakeUnit& u) { u.begin_reply.reset(); }, K::WriteFailed,
       "timed out waiting for unit to open the slot", 0},
      {"begin write fails", [](FakeUnit& u) { u.fail_command = "le-connection-abort-by-local"; }, K::Backend,
       "le-connection-abort-by-local", 0},
      {"chunk write fails", [](FakeUnit& u) { u.fail_chunk = "Not connected"; }, K::WriteFailed,
       "chunk write failed: Not connected", 2},
      {"error after end", [](FakeUnit& u) { u.end_reply = R"({"ota":"err"})"; }, K::WriteFailed,
       R"(unit rejected the image after transfer: {"ota":"err"})", 5},
      {"no verdict", [](FakeUnit& u) { u.silent_after_end = true; }, K::WriteFailed,
       "unit never confirmed the image after transfer (no ok/err within 45s)", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUnit unit(support() / "ota-progress");
    c.setup(unit);
    auto [r, err] = send(unit, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(unit.chunks.size(), c.chunks);
  }
}

namespace {

class FakeTarget : public ble::OtaTarget {
 public:
  explicit FakeTarget(fs::path result) : result_(std::move(result)) {}
  std::expected<void, std::string> outcome;
  std::vector<size_t> sent;
  std::string result_during_send;
  int forgotten = 0;
  std::expected<void, std::string> send_firmware(std::span<const uint8_t> image, const std::string& md5) override {
    EXPECT_EQ(md5, "");
    sent.push_back(image.size());
    result_during_send = read_file(result_).value_or("");
    return outcome;
  }
  void forget_primary() override { ++forgotten; }

 private:
  fs::path result_;
};

ble::CableRoute cable_fails(std::string why) {
  return [why](std::vector<uint8_t>) -> std::expected<void, std::string> { return std::unexpected(why); };
}

}  // namespace

TEST_F(Ota, RequestWithLineEndIsTrimmedTakenAndSentOverBluetooth) {
  write_file(home_ / "fw.bin", std::string(5000, 'x'));
  write_file(support() / "ota-request", "  " + (home_ / "fw.bin").string() + "\n");
  FakeTarget target(support() / "ota-result");
  testing::internal::CaptureStderr();
  ble::process_ota_request(target, cable_fails("no unit on USB"));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(support() / "ota-request"));
  EXPECT_EQ(target.sent, std::vector<size_t>{5000});
  EXPECT_EQ(target.result_during_send, "sending 4 KB...");
  EXPECT_EQ(target.forgotten, 1);
  EXPECT_EQ(read_file(support() / "ota-result"), "ok: image sent; unit rebooting into new firmware");
  EXPECT_EQ(err, "[ota] cable route unavailable (no unit on USB); falling back to Bluetooth\n"
                 "[ota] pushing " + (home_ / "fw.bin").string() + " (4 KB) over Bluetooth\n"
                 "[ota] done; unit rebooting into new firmware\n");
}

TEST_F(Ota, CableSuccessSkipsBluetoothAndCableCrashFallsBack) {
  write_file(home_ / "fw.bin", "abc");
  FakeTarget target(support() / "ota-result");
  std::vector<uint8_t> got;
  write_file(support() / "ota-request", (home_ / "fw.bin").string());
  testing::internal::CaptureStderr();
  ble::process_ota_request(target, [&](std::vector<uint8_t> image) -> std::expected<void, std::string> {
    got = image;
    return {};
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ota] done via cable; unit rebooting into new firmware\n");
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(target.sent.empty());
  EXPECT_EQ(target.forgotten, 1);
  EXPECT_EQ(read_file(support() / "ota-result"), "ok: image flashed over the cable; unit rebooting into new firmware");

  write_file(support() / "ota-request", (home_ / "fw.bin").string());
  target.outcome = std::unexpected(std::string("GATT write failed: timed out waiting for unit to open the slot"));
  testing::internal::CaptureStderr();
  ble::process_ota_request(target, [](std::vector<uint8_t>) -> std::expected<void, std::string> {
    throw std::runtime_error("port vanished");
  });
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ota] cable route unavailable (cable task panicked: port vanished); falling back to Bluetooth\n"),
            std::string::npos);
  EXPECT_NE(err.find("[ota] failed: GATT write failed: timed out waiting for unit to open the slot\n"), std::string::npos);
  EXPECT_EQ(read_file(support() / "ota-result"), "error: GATT write failed: timed out waiting for unit to open the slot");
  EXPECT_EQ(target.forgotten, 1);  // a failed transfer leaves the link alone
}

TEST_F(Ota, RequestsThatGoNowhere) {
  FakeTarget target(support() / "ota-result");
  auto no_cable = cable_fails("unused");

  // Only white space: deleted, nothing else.
  write_file(support() / "ota-request", " \n\t");
  ble::process_ota_request(target, no_cable);
  EXPECT_FALSE(fs::exists(support() / "ota-request"));
  EXPECT_FALSE(fs::exists(support() / "ota-result"));

  // Not UTF-8: unreadable, so it stays.
  write_file(support() / "ota-request", "/tmp/\xff\xfe.bin");
  ble::process_ota_request(target, no_cable);
  EXPECT_TRUE(fs::exists(support() / "ota-request"));
  EXPECT_FALSE(fs::exists(support() / "ota-result"));

  // A missing image: the request is consumed and the result says why.
  write_file(support() / "ota-request", "/nonexistent/fw.bin\n");
  ble::process_ota_request(target, no_cable);
  EXPECT_FALSE(fs::exists(support() / "ota-request"));
  EXPECT_EQ(read_file(support() / "ota-result"), "error: cannot read /nonexistent/fw.bin: No such file or directory (os error 2)");
  EXPECT_TRUE(target.sent.empty());

  // A folder or an image larger than any unit's flash: the same, no exception.
  fs::create_directories(support() / "fw-folder");
  write_file(support() / "big.bin", "x");
  fs::resize_file(support() / "big.bin", ble::kMaxImageBytes + 1);
  const std::pair<std::string, std::string> unreadable[] = {
      {"fw-folder", "Is a directory (os error 21)"},
      {"big.bin", "File too large (os error 27)"},
  };
  for (const auto& [name, why] : unreadable) {
    std::string path = (support() / name).string();
    write_file(support() / "ota-request", path);
    ble::process_ota_request(target, no_cable);
    EXPECT_FALSE(fs::exists(support() / "ota-request"));
    EXPECT_EQ(read_file(support() / "ota-result"), "error: cannot read " + path + ": " + why);
  }
  EXPECT_TRUE(target.sent.empty());

  // No request: nothing at all.
  fs::remove(support() / "ota-result");
  ble::process_ota_request(target, no_cable);
  EXPECT_FALSE(fs::exists(support() / "ota-result"));
}

TEST_F(Ota, ProgressWithoutFolderIsSilent) {
  fs::remove_all(support());
  ble::write_ota_progress(5, 1, 2);
  EXPECT_FALSE(fs::exists(support()));
  fs::create_directories(support());
  ble::write_ota_progress(5, 1, 2);
  EXPECT_EQ(read_file(support() / "ota-progress"), R"({"pct":5,"done":1,"total":2})");
}
