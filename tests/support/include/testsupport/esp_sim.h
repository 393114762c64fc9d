#pragma once
// The ROM boot-loader simulator (tests/fakes/esp_rom_sim.py) on a
// pseudo-terminal, started for one test and stopped with it. A simulator
// with modem lines gets them through LinePort, which passes every DTR and RTS
// change of the host's port on to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "testsupport/process.h"

class EspSim {
 public:
  explicit EspSim(std::vector<std::string> args = {}) : proc_(command(std::move(args))) { wait_ready(); }

  /// A chip behind the given reset circuit ("bridge" or "jtag") that sees the
  /// host's modem lines through `lines` (a FIFO that the caller made).
  EspSim(std::vector<std::string> args, const std::string& circuit, const std::filesystem::path& lines)
      : proc_(command(with_lines(std::move(args), circuit, lines))), lines_(lines) {
    wait_ready();
  }

  /// The slave side, e.g. /dev/pts/7.
  const std::string& pty() const { return pty_; }
  /// The FIFO of the modem lines; empty without.
  const std::filesystem::path& lines() const { return lines_; }
  testsupport::Background& process() { return proc_; }

 private:
  void wait_ready() {
    auto line = proc_.read_line(std::chrono::seconds(60));  // Python starts slowly on a busy machine
    if (!line || !line->starts_with("PTY ")) throw std::runtime_error("simulator did not start");
    pty_ = line->substr(4);
  }
  static std::vector<std::string> with_lines(std::vector<std::string> args, const std::string& circuit,
                                             const std::filesystem::path& lines) {
    if (::mkfifo(lines.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + lines.string());
    args.insert(args.end(), {"--lines", lines.string(), "--circuit", circuit});
    return args;
  }
  static std::vector<std::string> command(std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", std::string(VOLKEN_FAKES_DIR) + "/esp_rom_sim.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  testsupport::Background proc_;
  std::filesystem::path lines_;
  std::string pty_;
};

/// A pseudo-terminal port whose modem lines reach a simulator.
class LinePort final : public serial::Port {
 public:
  LinePort(std::unique_ptr<serial::Port> inner, const std::filesystem::path& lines)
      : inner_(std::move(inner)), fd_(::open(lines.c_str(), O_WRONLY | O_CLOEXEC)) {
    set_read_timeout(inner_->read_timeout());
  }
  ~LinePort() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& name() const override { return inner_->name(); }
  std::expected<size_t, std::string> read(uint8_t* buf, size_t max, std::chrono::milliseconds t) override {
    return inner_->read(buf, max, t);
  }
  std::expected<void, std::string> write(const uint8_t* data, size_t len) override { return inner_->write(data, len); }
  std::expected<void, std::string> set_baud(uint32_t baud) override { return inner_->set_baud(baud); }
  std::expected<void, std::string> set_dtr(bool on) override { return set_lines(on, rts_); }
  std::expected<void, std::string> set_rts(bool on) override { return set_lines(dtr_, on); }
  std::expected<void, std::string> set_lines(bool dtr, bool rts) override {
    dtr_ = dtr;
    rts_ = rts;
    std::string line = std::to_string(int(dtr)) + " " + std::to_string(int(rts)) + "\n";
    if (fd_ < 0 || ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::unexpected(std::string("modem lines unavailable"));
    return {};
  }
  void flush_input() override { inner_->flush_input(); }

 private:
  std::unique_ptr<serial::Port> inner_;
  int fd_;
  bool dtr_ = false, rts_ = false;
};
