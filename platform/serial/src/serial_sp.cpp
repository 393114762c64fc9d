// Ports driven by libserialport.

#include <libserialport.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "serial_impl.h"

namespace serial::detail {
namespace {

// Copies libserialport's message for the last failed call before freeing it, and falls back to
// "unknown error" when there is none.
std::string last_error() {
  char* msg = sp_last_error_message();
  std::string text = msg ? msg : "unknown error";
  sp_free_error_message(msg);
  return text;
}

// Any non-negative code counts as success, byte counts included. SP_ERR_FAIL takes the system's
// message, and any code not named here is reported as out of memory.
std::expected<void, std::string> check(enum sp_return rc) {
  if (rc >= 0) return {};
  if (rc == SP_ERR_FAIL) return std::unexpected(last_error());
  if (rc == SP_ERR_ARG) return std::unexpected(std::string("invalid argument"));
  if (rc == SP_ERR_SUPP) return std::unexpected(std::string("not supported by this port"));
  return std::unexpected(std::string("out of memory"));
}

// Owns one opened sp_port and closes and frees it on destruction, so nothing else may free that
// pointer.
class SpPort final : public Port {
 public:
  SpPort(std::string name, struct sp_port* port) : name_(std::move(name)), port_(port) {}
  ~SpPort() override {
    sp_close(port_);
    sp_free_port(port_);
  }

  const std::string& name() const override { return name_; }

  std::expected<size_t, std::string> read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout) override {
    // A zero or negative timeout becomes 1 ms, because libserialport reads a 0 timeout as waiting
    // with no limit; 0 ms becomes 1.
    auto ms = timeout.count() <= 0 ? 1u : static_cast<unsigned>(timeout.count());
    // Returns as soon as any bytes arrive, so the count may be below max; 0 means the timeout ran
    // out with nothing read.
    enum sp_return rc = sp_blocking_read_next(port_, buf, max, ms);
    if (rc < 0) return std::unexpected(check(rc).error());
    return static_cast<size_t>(rc);
  }

  std::expected<void, std::string> write(const uint8_t* data, size_t len) override {
    // Waits at most 10000 ms for the bytes to be accepted; a count short of len means that wait
    // ran out. sp_drain then waits until they have gone out.
    enum sp_return rc = sp_blocking_write(port_, data, len, 10000);
    if (rc < 0) return std::unexpected(check(rc).error());
    if (static_cast<size_t>(rc) != len) return std::unexpected(std::string("write timed out"));
    return check(sp_drain(port_));
  }

  std::expected<void, std::string> set_baud(uint32_t baud) override {
    return check(sp_set_baudrate(port_, static_cast<int>(baud)));
  }
  std::expected<void, std::string> set_dtr(bool on) override {
    return check(sp_set_dtr(port_, on ? SP_DTR_ON : SP_DTR_OFF));
  }
  std::expected<void, std::string> set_rts(bool on) override {
    return check(sp_set_rts(port_, on ? SP_RTS_ON : SP_RTS_OFF));
  }
  // Reads the current modem bits, changes only DTR and RTS in the copy and writes them back with
  // one TIOCMSET, so both lines switch in a single call and the other bits keep their values.
  std::expected<void, std::string> set_lines(bool dtr, bool rts) override {
    int fd = -1;
    if (sp_get_port_handle(port_, &fd) != SP_OK) return std::unexpected(std::string("no port handle"));
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) != 0) return std::unexpected(fmt::format("TIOCMGET: {}", std::strerror(errno)));
    bits = dtr ? (bits | TIOCM_DTR) : (bits & ~TIOCM_DTR);
    bits = rts ? (bits | TIOCM_RTS) : (bits & ~TIOCM_RTS);
    if (::ioctl(fd, TIOCMSET, &bits) != 0) return std::unexpected(fmt::format("TIOCMSET: {}", std::strerror(errno)));
    return {};
  }
  void flush_input() override { sp_flush(port_, SP_BUF_INPUT); }

 private:
  std::string name_;
  struct sp_port* port_;
};

}  // namespace

std::expected<std::unique_ptr<Port>, std::string> open_sp(const std::string& name, uint32_t baud,
                                                          std::chrono::milliseconds read_timeout) {
  struct sp_port* port = nullptr;
  if (auto r = check(sp_get_port_by_name(name.c_str(), &port)); !r) return std::unexpected(r.error());
  // No SpPort owns the port yet, so a failed open must free it here.
  if (auto r = check(sp_open(port, SP_MODE_READ_WRITE)); !r) {
    sp_free_port(port);
    return std::unexpected(r.error());
  }
  // From here the SpPort owns the port, so every early return closes and frees it through the
  // destructor.
  auto out = std::make_unique<SpPort>(name, port);
  // All five settings run while the list is built, before the loop checks any of them, so a
  // failure in one does not skip the rest. The loop reports the first failure in list order: 8
  // data bits, no parity, one stop bit, no flow control.
  for (auto rc : {sp_set_baudrate(port, static_cast<int>(baud)), sp_set_bits(port, 8),
                  sp_set_parity(port, SP_PARITY_NONE), sp_set_stopbits(port, 1),
                  sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE)}) {
    if (auto r = check(rc); !r) return std::unexpected(r.error());
  }
  out->set_read_timeout(read_timeout);
  return std::unique_ptr<Port>(std::move(out));
}

}  // namespace serial::detail
