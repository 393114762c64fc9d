// The reset sequences line by line, through a port that records every
// modem-line call and every wait, against the sequences the chips' reset
// circuits expect.
#include "platform/serial_reset.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;
using serial::reset::milliseconds;

class RecordingPort final : public serial::Port {
 public:
  explicit RecordingPort(bool has_lines = true) : has_lines_(has_lines) {}
  const std::string& name() const override { return name_; }
  std::expected<size_t, std::string> read(uint8_t*, size_t, milliseconds) override { return size_t{0}; }
  std::expected<void, std::string> write(const uint8_t*, size_t) override { return {}; }
  std::expected<void, std::string> set_baud(uint32_t) override { return {}; }
  std::expected<void, std::string> set_dtr(bool on) override { return record(fmt::format("dtr {:d}", on)); }
  std::expected<void, std::string> set_rts(bool on) override { return record(fmt::format("rts {:d}", on)); }
  std::expected<void, std::string> set_lines(bool dtr, bool rts) override {
    return record(fmt::format("lines {:d} {:d}", dtr, rts));
  }
  void flush_input() override {}

  // Logs "wait N" with the milliseconds instead of sleeping, so the waits appear in order among
  // the line calls.
  serial::reset::Sleep sleep() {
    return [this](milliseconds d) { calls.push_back(fmt::format("wait {}", d.count())); };
  }
  std::vector<std::string> calls;

 private:
  std::expected<void, std::string> record(std::string call) {
    calls.push_back(std::move(call));
    if (!has_lines_) return std::unexpected(std::string("Inappropriate ioctl for device"));
    return {};
  }
  bool has_lines_;
  std::string name_ = "/dev/ttyACM0";
};

using Calls = std::vector<std::string>;

// Each case runs one sequence on a fresh port and compares the whole log. Here the reset holds
// show as "wait 100" and the boot delay passed in as "wait 50" or "wait 550".
TEST(ResetSequences, MatchTheChipsResetCircuits) {
  struct Case {
    const char* name;
    std::function<void(RecordingPort&)> run;
    Calls calls;
  } cases[] = {
      // Both lines at once: (off,off), (on,on), (off,on) holds enable low,
      // (on,off) lets the chip out of reset with its boot pin low.
      {"bridge, tight, short",
       [](RecordingPort& p) { EXPECT_TRUE(serial::reset::bootloader_bridge_tight(p, 50ms, p.sleep())); },
       {"lines 0 0", "lines 1 1", "lines 0 1", "wait 100", "lines 1 0", "wait 50", "lines 0 0", "dtr 0"}},
      {"bridge, tight, long",
       [](RecordingPort& p) { EXPECT_TRUE(serial::reset::bootloader_bridge_tight(p, 550ms, p.sleep())); },
       {"lines 0 0", "lines 1 1", "lines 0 1", "wait 100", "lines 1 0", "wait 550", "lines 0 0", "dtr 0"}},
      // One line at a time, DTR written again after every RTS change.
      {"bridge, classic",
       [](RecordingPort& p) { EXPECT_TRUE(serial::reset::bootloader_bridge_classic(p, 50ms, p.sleep())); },
       {"dtr 0", "rts 1", "dtr 0", "wait 100", "dtr 1", "rts 0", "dtr 1", "wait 50", "dtr 0"}},
      // Idle; boot pin requested; reset through (on,on), not (off,off); released.
      {"USB-Serial/JTAG",
       [](RecordingPort& p) { EXPECT_TRUE(serial::reset::bootloader_usb_serial_jtag(p, p.sleep())); },
       {"rts 0", "dtr 0", "wait 100", "dtr 1", "rts 0", "wait 100", "rts 1", "dtr 0", "rts 1", "wait 100", "dtr 0",
        "rts 0"}},
      {"hard reset", [](RecordingPort& p) { EXPECT_TRUE(serial::reset::hard_reset(p, p.sleep())); },
       {"rts 1", "wait 100", "rts 0"}},
  };
  for (const auto& c : cases) {
    // Failures inside the loop are labelled with the case name.
    SCOPED_TRACE(c.name);
    RecordingPort port;
    c.run(port);
    EXPECT_EQ(port.calls, c.calls);
  }
}

// One port serves all four sequences, so the shared log must hold exactly one entry per sequence,
// in call order: each stopped after its first failed call.
TEST(ResetSequences, PortWithoutModemLinesStopsAtTheFirstCall) {
  RecordingPort port(false);
  EXPECT_FALSE(serial::reset::bootloader_bridge_tight(port, 50ms, port.sleep()));
  EXPECT_FALSE(serial::reset::bootloader_bridge_classic(port, 50ms, port.sleep()));
  EXPECT_FALSE(serial::reset::bootloader_usb_serial_jtag(port, port.sleep()));
  auto hard = serial::reset::hard_reset(port, port.sleep());
  ASSERT_FALSE(hard);
  // hard_reset passes the port's error text through unchanged.
  EXPECT_EQ(hard.error(), "Inappropriate ioctl for device");
  EXPECT_EQ(port.calls, (Calls{"lines 0 0", "dtr 0", "rts 0", "rts 1"}));
}

}  // namespace
