#pragma once
// Serial ports: enumeration with USB details, and an open port with a baud
// rate, a read time-out, reads, writes and the DTR/RTS modem lines.
//
// Errors are texts written where the fault is known. Modem-line calls fail on
// ports that have no modem lines (pseudo-terminals answer ENOTTY); callers that
// can live without reset lines treat that failure as "no lines".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace serial {

struct PortInfo {
  std::string name;  // the device path, e.g. /dev/ttyACM0
  bool usb = false;  // attached through USB
  uint16_t vid = 0;  // USB vendor and product id (0 when not USB)
  uint16_t pid = 0;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
};

using PortList = std::expected<std::vector<PortInfo>, std::string>;
using Enumerator = std::function<PortList()>;

/// The serial ports of the machine, in the system's order.
PortList list_ports();

/// Replaces the enumeration (tests offer pseudo-terminals as USB ports
/// through this); an empty function restores the system's enumeration.
void set_enumerator(Enumerator enumerator);

class Port;
using OpenResult = std::expected<std::unique_ptr<Port>, std::string>;
using Opener = std::function<OpenResult(const std::string& name, uint32_t baud, std::chrono::milliseconds read_timeout)>;

/// Replaces Port::open (tests wrap pseudo-terminals in ports that pass the
/// modem lines on to a simulated chip); an empty function restores the
/// system's open.
void set_opener(Opener opener);

class Port {
 public:
  virtual ~Port() = default;

  /// Opens `name` raw at 8N1 without flow control. `read_timeout` bounds each
  /// read() that is given no time-out of its own.
  static OpenResult open(const std::string& name, uint32_t baud, std::chrono::milliseconds read_timeout);
  /// The system's open, whatever set_opener installed.
  static OpenResult open_system(const std::string& name, uint32_t baud, std::chrono::milliseconds read_timeout);

  virtual const std::string& name() const = 0;

  /// Reads what has arrived, up to `max` bytes, waiting up to the time-out for
  /// the first byte. 0 bytes means the time-out passed.
  virtual std::expected<size_t, std::string> read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout) = 0;
  std::expected<size_t, std::string> read(uint8_t* buf, size_t max) { return read(buf, max, read_timeout_); }

  /// Writes every byte and waits until they have left the host.
  virtual std::expected<void, std::string> write(const uint8_t* data, size_t len) = 0;

  virtual std::expected<void, std::string> set_baud(uint32_t baud) = 0;
  /// true asserts the line (pin low on the wire).
  virtual std::expected<void, std::string> set_dtr(bool on) = 0;
  virtual std::expected<void, std::string> set_rts(bool on) = 0;
  /// Both lines in one step.
  virtual std::expected<void, std::string> set_lines(bool dtr, bool rts) = 0;
  /// Drops whatever waits in the input buffer.
  virtual void flush_input() = 0;

  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

 protected:
  std::chrono::milliseconds read_timeout_{1000};
};

}  // namespace serial
