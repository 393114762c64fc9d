#pragma once
// Firmware by USB cable: the unit's ROM boot loader over a serial port, tried
// before the slower Bluetooth transfer. Progress goes to ota-progress in the
// support folder, marked as coming over USB; the engine log gets one
// "[cable] " line per decision.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/esp_loader.h"
#include "platform/serial.h"

namespace wired {

/// The waits of a cable flash; tests shorten them.
struct Timing {
  std::chrono::milliseconds flasher_read_timeout{3000};
  std::chrono::milliseconds restart_pause{1200};      // before listening to the restarted unit
  std::chrono::milliseconds listen_read_timeout{400};
  std::chrono::milliseconds listen_window{8000};
  std::chrono::milliseconds backup_pulse{120};        // RTS held on
  int connect_attempts = 7;                           // resets into the boot loader per port
};

constexpr uint32_t kFlasherBaud = 115200;
constexpr uint32_t kLinkBaud = 921600;
constexpr uint32_t kOtadataAddress = 0xE000;
constexpr uint32_t kOtadataLength = 0x2000;
constexpr uint32_t kImageAddress = 0x10000;
constexpr uint32_t kReadbackPage = 4096;
constexpr int kWriteAttempts = 2;

/// The failure of a cable flash that the engine's stop (`cancel::requested()`)
/// ended before the unit was flashed; the chip was restarted when it had
/// been reached.
inline constexpr const char* kStopped = "stopped: the engine is shutting down";

/// Writes `image` to the first eligible unit on a USB serial port, reads a
/// page of it back, and restarts the unit. Blocking (serial I/O and sleeps),
/// every wait bounded; ends early when `cancel::requested()` answers true.
/// The error text says why the cable route is not available or failed.
std::expected<void, std::string> try_wired_flash(std::span<const uint8_t> image);
std::expected<void, std::string> try_wired_flash(std::span<const uint8_t> image, const Timing& timing);

/// A port the unit may be on: a USB CDC-ACM port, which macOS names
/// "usbmodem" and Linux ttyACM, of any vendor (the chip's own USB unit or a
/// CDC-ACM bridge). Bridges of other kinds (ttyUSB) and ports that are not
/// USB (ttyS, Bluetooth rfcomm) are passed over.
bool is_cable_port(const serial::PortInfo& port);

/// Offset in the image of the page read back: the middle, rounded down to 4 KiB.
uint64_t readback_offset(uint64_t image_len);

/// The progress receiver of the image write.
class CableProgress : public esp::ProgressSink {
 public:
  explicit CableProgress(uint64_t image_len) : total_(image_len) {}
  void init(uint32_t address, size_t total) override;
  void update(size_t current) override;
  void finish() override;

 private:
  uint64_t total_;
  int32_t last_pct_ = -1;
};

}  // namespace wired
