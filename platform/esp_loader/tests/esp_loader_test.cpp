// The ROM boot-loader client against the simulator on a pseudo-terminal,
// plus the framing helpers on reference vectors.

#include "platform/esp_loader.h"
#include "platform/cancel.h"
#include "platform/esp_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "testsupport/esp_sim.h"
#include "testsupport/temp_dir.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Session {
  std::unique_ptr<serial::Port> port;
  esp::Result<esp::Loader> loader;
};

Session connect(EspSim& sim, esp::ConnectOptions opts = {}) {
  auto port = serial::Port::open(sim.pty(), 115200, 3s);
  if (!port) throw std::runtime_error(port.error());
  auto loader = esp::Loader::connect(**port, opts);
  return {std::move(*port), std::move(loader)};
}

class Progress : public esp::ProgressSink {
 public:
  void init(uint32_t address, size_t total) override { events.push_back(fmt_event("init", address, total)); }
  void update(size_t current) override { events.push_back(fmt_event("update", current, 0)); }
  void finish() override { events.push_back("finish"); }
  std::vector<std::string> events;

 private:
  static std::string fmt_event(const char* what, size_t a, size_t b) {
    return std::string(what) + " " + std::to_string(a) + (b ? " " + std::to_string(b) : "");
  }
};

}  // namespace

TEST(EspFraming, ChecksumAndSlipOnReferenceVectors) {
  EXPECT_EQ(esp::proto::checksum({}), 0xEFu);
  EXPECT_EQ(esp::proto::checksum(std::vector<uint8_t>(1024, 0xFF)), 0xEFu);
  EXPECT_EQ(esp::proto::checksum(bytes({0x00, 0xC0, 0xDB, 0xFF})), 0x0Bu);
  EXPECT_EQ(esp::proto::slip_encode(bytes({0x01, 0xC0, 0xDB, 0x02})),
            bytes({0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
}

TEST(EspFraming, TakeFrameSkipsTextEmptyFramesAndBrokenEscapes) {
  // Boot text, an empty frame, a frame with escapes, a broken one, a partial one.
  std::string text = "rst:0x1 waiting for download\r\n";
  std::vector<uint8_t> buf(text.begin(), text.end());
  for (auto b : bytes({0xC0, 0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0, 0xC0, 0x05, 0xDB, 0x07, 0xC0, 0xC0, 0x09}))
    buf.push_back(b);
  std::vector<uint8_t> frame;
  bool broken = true;
  ASSERT_TRUE(esp::proto::take_frame(buf, frame, broken));
  EXPECT_FALSE(broken);
  EXPECT_EQ(frame, bytes({0x01, 0xC0, 0xDB}));
  ASSERT_TRUE(esp::proto::take_frame(buf, frame, broken));
  EXPECT_TRUE(broken);
  EXPECT_FALSE(esp::proto::take_frame(buf, frame, broken));
  buf.push_back(0xC0);
  ASSERT_TRUE(esp::proto::take_frame(buf, frame, broken));
  EXPECT_EQ(frame, bytes({0x09}));
}

TEST(EspLoader, DetectsEachChipAndAssemblesItsMac) {
  struct Case {
    const char* chip;
    esp::Chip want;
  } cases[] = {{"esp32", esp::Chip::Esp32}, {"s3", esp::Chip::Esp32S3}, {"c3", esp::Chip::Esp32C3},
               {"c6", esp::Chip::Esp32C6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip);
    EspSim sim({"--chip", c.chip, "--mac", "24:6F:28:7A:D8:84"});
    auto s = connect(sim);
    ASSERT_TRUE(s.loader) << s.loader.error().message;
    EXPECT_EQ(s.loader->chip(), c.want);
    auto mac = s.loader->read_mac();
    ASSERT_TRUE(mac) << mac.error().message;
    EXPECT_EQ(*mac, "24:6f:28:7a:d8:84");
  }
}

TEST(EspLoader, WritesReadsBackAndErasesThroughTheRom) {
  testsupport::TempDir dir;
  EspSim sim({"--dump", (dir / "flash.bin").string()});
  auto s = connect(sim);
  ASSERT_TRUE(s.loader) << s.loader.error().message;

  // 2,500 bytes with every byte value, so the SLIP escapes travel both ways;
  // a pre-filled otadata region to erase.
  std::vector<uint8_t> image(2500);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 0xC0);
  std::vector<uint8_t> otadata(0x2000, 0x00);
  ASSERT_TRUE(s.loader->write_flash(0xE000, otadata, nullptr));

  Progress progress;
  auto w = s.loader->write_flash(0x10000, image, &progress);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(progress.events,
            (std::vector<std::string>{"init 65536 2500", "update 1024", "update 2048", "update 2500", "finish"}));

  ASSERT_TRUE(s.loader->erase_region(0xE000, 0x2000));
  auto r = s.loader->read_flash(0x10000, 4096, dir / "page.bin");
  ASSERT_TRUE(r) << r.error().message;
  auto page = read_all(dir / "page.bin");
  ASSERT_EQ(page.size(), 4096u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), page.begin()));
  EXPECT_TRUE(std::all_of(page.begin() + 2500, page.end(), [](uint8_t b) { return b == 0xFF; }));

  s.loader->hard_reset();  // fails quietly on a pty: no RTS line
  s.port.reset();
  // The simulator dumps its flash when the host lets go of the port.
  std::vector<uint8_t> flash;
  for (int i = 0; i < 100 && flash.size() < 0x20000; ++i) {
    std::this_thread::sleep_for(20ms);
    flash = read_all(dir / "flash.bin");
  }
  ASSERT_GE(flash.size(), 0x20000u);
  EXPECT_TRUE(std::all_of(flash.begin() + 0xE000, flash.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
}

TEST(EspLoader, ReportsLoaderFailuresAndSilence) {
  {
    EspSim sim({"--fail-write"});
    auto s = connect(sim);
    ASSERT_TRUE(s.loader);
    auto w = s.loader->write_flash(0x10000, std::vector<uint8_t>(10, 1), nullptr);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, esp::Error::Code::Failed);
    EXPECT_EQ(w.error().message, "block 1 of 1: command 0x03 failed: flash write error (0x08)");
  }
  {
    EspSim sim({"--bad-mac"});
    auto s = connect(sim);
    ASSERT_TRUE(s.loader);
    EXPECT_FALSE(s.loader->read_mac());
  }
  {
    EspSim sim({"--no-bootloader"});
    auto s = connect(sim, {.attempts = 1});
    ASSERT_FALSE(s.loader);
    EXPECT_EQ(s.loader.error().code, esp::Error::Code::Timeout);
  }
}

// A device that talks all the time and never answers SYNC (a board looping
// on a serial print, a unit whose reset lines are not wired while its
// application logs): each connect attempt ends within its budget, since the
// drains of its banner stop at their bound, and the connect fails as for a
// port without a boot loader. A line every 60 ms already left gaps quiet
// enough; 10 and 40 ms never did.
TEST(EspLoader, TalkingDeviceEndsEveryAttemptWithinItsBudget) {
  for (const char* every_ms : {"10", "40"}) {
    SCOPED_TRACE(every_ms);
    EspSim sim({"--chatter", every_ms});
    const esp::ConnectOptions opts{.attempts = 2};
    auto began = std::chrono::steady_clock::now();
    auto s = connect(sim, opts);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(s.loader);
    EXPECT_EQ(s.loader.error().code, esp::Error::Code::Timeout);
    EXPECT_EQ(s.loader.error().message, "no answer to SYNC from the boot loader (wrong boot mode?)");
    // Every SYNC was tried and waited for; the margin is for a loaded machine.
    EXPECT_GE(took, opts.attempts * opts.syncs_per_attempt * esp::proto::kSyncTimeout);
    EXPECT_LE(took, opts.attempts * esp::attempt_budget(opts) + 1s);
  }
}

// Noise that opens a frame and never closes it is held only up to a bound,
// so the one answer after 100 KiB of it (READ_REG's, of the MAC) is read as
// the answer it is rather than as the end of the noise.
TEST(EspLoader, LongOpenFrameOfNoiseDoesNotSwallowTheAnswerAfterIt) {
  EspSim sim({"--noise-before", "0a:100000", "--mac", "24:6F:28:7A:D8:84"});
  auto s = connect(sim);
  ASSERT_TRUE(s.loader) << s.loader.error().message;
  auto mac = s.loader->read_mac();
  ASSERT_TRUE(mac) << mac.error().message;
  EXPECT_EQ(*mac, "24:6f:28:7a:d8:84");
}

// The process-wide cancel ends a connect that waits on a talking device,
// and a write in progress, within a few polls.
TEST(EspLoader, CancelEndsAConnectAndAWrite) {
  std::atomic<bool> stop{false};
  const cancel::When stopping([&] { return stop.load(); });
  auto cancel_after = [&](std::chrono::milliseconds d) {
    return std::thread([&stop, d] {
      std::this_thread::sleep_for(d);
      stop = true;
    });
  };
  const auto slack = 4 * cancel::kPoll + 500ms;
  {
    EspSim sim({"--chatter", "10"});
    auto flip = cancel_after(300ms);
    auto began = std::chrono::steady_clock::now();
    auto s = connect(sim);
    auto took = std::chrono::steady_clock::now() - began;
    flip.join();
    ASSERT_FALSE(s.loader);
    EXPECT_EQ(s.loader.error().code, esp::Error::Code::Cancelled);
    EXPECT_LE(took, 300ms + slack);
  }
  {
    // Paced at the line rate, 512 KiB take over 5 s to write.
    stop = false;
    EspSim sim({"--pace"});
    auto s = connect(sim);
    ASSERT_TRUE(s.loader) << s.loader.error().message;
    auto flip = cancel_after(300ms);
    auto began = std::chrono::steady_clock::now();
    auto w = s.loader->write_flash(0x10000, std::vector<uint8_t>(512 * 1024, 0x5A), nullptr);
    auto took = std::chrono::steady_clock::now() - began;
    flip.join();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, esp::Error::Code::Cancelled) << w.error().message;
    EXPECT_LE(took, 300ms + slack);
  }
  EXPECT_TRUE(stopping.fired());
}

// Takes ~12 s: run by hand with --gtest_also_run_disabled_tests, or through
// tests/bench/esp_flash_wire_time.sh beside another build. The simulator
// paces both directions at the line rate, so the ratio shows what framing,
// answers and turn-arounds cost on top of the image's own bytes.
TEST(EspLoader, DISABLED_OneMebibyteAt921600StaysNearTheWireTime) {
  EspSim sim({"--pace"});
  auto s = connect(sim);
  ASSERT_TRUE(s.loader) << s.loader.error().message;
  std::vector<uint8_t> image(1 << 20);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  auto start = std::chrono::steady_clock::now();
  auto w = s.loader->write_flash(0x10000, image, nullptr);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(w) << w.error().message;
  double wire = static_cast<double>(image.size()) * 10.0 / 921600.0;
  std::printf("1 MiB written in %.2f s; the bytes alone need %.2f s on the wire; ratio %.3f\n", took, wire, took / wire);
  EXPECT_LE(took / wire, 1.10);
}
