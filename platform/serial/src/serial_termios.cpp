// Pseudo-terminals, opened with termios. They carry no modem lines: the line
// calls fail with the system's ENOTTY text.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "serial_impl.h"

namespace serial::detail {
namespace {

// Reads errno at the moment of the call, so call it before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

// Only these exact rates are accepted; any other, such as 250000, fails with "unsupported baud
// rate 250000" and is not rounded to a near one.
std::expected<speed_t, std::string> speed_of(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return std::unexpected(fmt::format("unsupported baud rate {}", baud));
  }
}

// Owns the non-blocking descriptor made by open_termios and closes it on destruction.
class TermiosPort final : public Port {
 public:
  TermiosPort(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~TermiosPort() override { ::close(fd_); }

  const std::string& name() const override { return name_; }

  std::expected<size_t, std::string> read(uint8_t* buf, size_t max, std::chrono::milliseconds timeout) override {
    struct pollfd p{fd_, POLLIN, 0};
    // A negative timeout becomes 0, so poll returns at once. Long ones are capped at 2^30 ms so
    // the value fits in an int.
    int ms = timeout.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
    int rc;
    // A poll interrupted by a signal is retried with the full timeout.
    do rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(errno_text());
    // A timeout is reported as zero bytes read, not as an error.
    if (rc == 0) return size_t{0};
    ssize_t n = ::read(fd_, buf, max);
    if (n < 0) {
      // The descriptor is non-blocking, so EAGAIN or EINTR after a ready poll also counts as zero
      // bytes.
      if (errno == EAGAIN || errno == EINTR) return size_t{0};
      return std::unexpected(errno_text());
    }
    return static_cast<size_t>(n);
  }

  // Loops because write may take only part of the data. On each EAGAIN it waits up to 10000 ms for
  // room, and a poll that fails or times out ends the write as timed out.
  std::expected<void, std::string> write(const uint8_t* data, size_t len) override {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd_, data + done, len - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          struct pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, 10000) <= 0) return std::unexpected(std::string("write timed out"));
          continue;
        }
        return std::unexpected(errno_text());
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  std::expected<void, std::string> set_baud(uint32_t baud) override {
    auto speed = speed_of(baud);
    if (!speed) return std::unexpected(speed.error());
    // Starts from the current settings and changes only the two speeds, so the raw mode set by
    // open_termios stays in place.
    struct termios t{};
    if (::tcgetattr(fd_, &t) != 0) return std::unexpected(errno_text());
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return std::unexpected(errno_text());
    return {};
  }

  std::expected<void, std::string> set_dtr(bool on) override { return line(TIOCM_DTR, on); }
  std::expected<void, std::string> set_rts(bool on) override { return line(TIOCM_RTS, on); }
  std::expected<void, std::string> set_lines(bool dtr, bool rts) override {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return std::unexpected(errno_text());
    bits = dtr ? (bits | TIOCM_DTR) : (bits & ~TIOCM_DTR);
    bits = rts ? (bits | TIOCM_RTS) : (bits & ~TIOCM_RTS);
    if (::ioctl(fd_, TIOCMSET, &bits) != 0) return std::unexpected(errno_text());
    return {};
  }
  void flush_input() override { ::tcflush(fd_, TCIFLUSH); }

 private:
  // TIOCMBIS sets and TIOCMBIC clears only the given bit, leaving the other modem lines as they
  // were.
  std::expected<void, std::string> line(int bit, bool on) {
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return std::unexpected(errno_text());
    return {};
  }

  std::string name_;
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<Port>, std::string> open_termios(const std::string& name, uint32_t baud,
                                                               std::chrono::milliseconds read_timeout) {
  // The rate is checked first, so an unsupported baud never opens the device.
  auto speed = speed_of(baud);
  if (!speed) return std::unexpected(speed.error());
  // O_NONBLOCK keeps open and read from blocking; O_NOCTTY stops the device from becoming our
  // controlling terminal.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  // Wrapping the descriptor at once makes every later early return close it.
  auto port = std::make_unique<TermiosPort>(name, fd);
  struct termios t{};
  if (::tcgetattr(fd, &t) != 0) return std::unexpected(errno_text());
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME at 0, read returns at once with whatever is buffered, and read's poll does
  // all the waiting.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, *speed);
  ::cfsetospeed(&t, *speed);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(errno_text());
  port->set_read_timeout(read_timeout);
  return std::unique_ptr<Port>(std::move(port));
}

}  // namespace serial::detail
