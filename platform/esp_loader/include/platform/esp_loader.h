#pragma once
// A client of the ESP32-family ROM boot loader over a serial port: reset into
// the boot loader, sync, chip detection, baud change, MAC address, region
// erase, image write with progress, flash read into a file, hard reset.
//
// It speaks to the ROM loader only. The ROM has no region-erase or streaming
// read command: an erase is a FLASH_BEGIN over the region with no data
// following, writes go in 1 KiB blocks that the ROM programs and checks before
// it answers, and reads are READ_FLASH_SLOW requests of 64 bytes each.
//
// Every read has a deadline, and a device that never stops talking cannot
// hold one: the drains of unwanted input end when the line is quiet or at
// their own bound, and a connect attempt ends within `attempt_budget`
// whatever the device sends. The process-wide cancel (`cancel::requested`,
// platform/cancel.h) ends any wait early.
//
// Errors: `esp::Error`, a code plus a text written where the fault is known;
// its text is what callers print.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace esp {

enum class Chip { Esp32, Esp32S2, Esp32S3, Esp32C3, Esp32C6 };
const char* chip_name(Chip chip);

struct Error {
  enum class Code {
    Timeout,       // no (matching) answer within the deadline
    Io,            // the port failed
    Protocol,      // a malformed frame
    Failed,        // the loader answered with a failure status
    NotSupported,  // the loader does not know the command, or the chip is unknown
    Cancelled,     // the process-wide cancel fired
  };
  Code code;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

/// Receives the progress of an image write: `init` once before the first
/// block, `update` with the bytes written after each block, `finish` at the end.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void init(uint32_t address, size_t total) = 0;
  virtual void update(size_t current) = 0;
  virtual void finish() = 0;
};

struct ConnectOptions {
  uint32_t baud = 921600;        // link speed after connecting; 0 keeps 115,200
  int attempts = 7;              // resets into the boot loader before giving up
  int syncs_per_attempt = 5;     // SYNC tries after each reset
  /// USB-Serial/JTAG reset sequence (Espressif native USB, PID 0x1001)
  /// instead of the DTR/RTS one of USB-UART bridges.
  bool usb_serial_jtag = false;
  uint32_t flash_size = 4 * 1024 * 1024;
};

/// The longest one attempt of `Loader::connect` (a reset into the boot
/// loader, the drain of its banner, the SYNC tries with their pauses) takes,
/// whatever the device sends.
std::chrono::milliseconds attempt_budget(const ConnectOptions& opts);

/// The USB-Serial/JTAG unit of Espressif chips enumerates with this id.
constexpr uint16_t kEspressifVid = 0x303A;
constexpr uint16_t kUsbSerialJtagPid = 0x1001;

class Loader {
 public:
  /// Resets the chip into its boot loader, syncs, detects the chip, switches
  /// the link to `opts.baud` and attaches the flash. The port stays owned by
  /// the caller and must outlive the loader. A connect that fails after the
  /// boot loader answered SYNC sends the hard reset before it returns, so the
  /// chip does not stay in its boot loader. A device that never answers SYNC
  /// (or talks all the time without answering) ends the connect after
  /// `opts.attempts` attempts of at most `attempt_budget(opts)` each.
  static Result<Loader> connect(serial::Port& port, const ConnectOptions& opts);

  Chip chip() const { return chip_; }

  /// The base MAC address as six lower-case two-digit hex bytes, colon separated.
  Result<std::string> read_mac();

  /// Erases the 4 KiB sectors covering [address, address + length).
  Result<void> erase_region(uint32_t address, uint32_t length);

  /// Writes `image` at `address` (erasing the covered sectors first).
  Result<void> write_flash(uint32_t address, std::span<const uint8_t> image, ProgressSink* progress);

  /// Reads `length` bytes at `address` into `file` (created or truncated).
  Result<void> read_flash(uint32_t address, uint32_t length, const std::filesystem::path& file);

  /// Leaves the boot loader: the chip restarts and boots from flash.
  Result<void> hard_reset();

  // Lower-level access, used by the above and by tests.
  Result<uint32_t> read_reg(uint32_t address);
  Result<void> write_reg(uint32_t address, uint32_t value, uint32_t mask = 0xFFFFFFFF, uint32_t delay_us = 0);

  struct Response {
    uint32_t value = 0;
    std::vector<uint8_t> data;  // the command's own data, status removed
  };
  /// Sends one command and waits for its answer. `resp_len` is the size of the
  /// command's own response data before the status bytes; kRestOfAnswer takes
  /// everything before the ROM's four status bytes.
  static constexpr size_t kRestOfAnswer = static_cast<size_t>(-1);
  Result<Response> command(uint8_t op, std::span<const uint8_t> data, uint32_t checksum,
                           std::chrono::milliseconds timeout, size_t resp_len = 0);

 private:
  explicit Loader(serial::Port& port) : port_(&port) {}
  Result<void> sync_once();
  Result<Chip> detect_chip();
  Result<void> change_baud(uint32_t baud);
  Result<void> disable_watchdogs();
  Result<void> flash_begin(uint32_t size, uint32_t blocks, uint32_t block_size, uint32_t offset,
                           std::chrono::milliseconds timeout);
  /// The next whole frame, waiting up to `deadline` (and `limit_`) in
  /// slices of cancel::kPoll; Code::Cancelled once the process-wide cancel
  /// fires.
  Result<std::vector<uint8_t>> read_frame(std::chrono::steady_clock::time_point deadline);
  /// Reads and drops input until the line has been quiet for `quiet`, or
  /// kDrainBound has passed, or `limit_`.
  void drain(std::chrono::milliseconds quiet);

  serial::Port* port_;
  /// No read waits past this point (the end of the running connect attempt).
  std::chrono::steady_clock::time_point limit_ = std::chrono::steady_clock::time_point::max();
  Chip chip_ = Chip::Esp32;
  uint32_t baud_ = 115200;
  std::vector<uint8_t> rx_;  // bytes read from the port, not yet decoded
};

}  // namespace esp
