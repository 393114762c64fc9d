#pragma once
// The ROM boot-loader simulator (tests/fakes/esp_rom_sim.py) on a
// pseudo-terminal, started for one test and stopped with it.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/process.h"

class EspSim {
 public:
  explicit EspSim(std::vector<std::string> args = {})
      : proc_(command(std::move(args))) {
    auto line = proc_.read_line(std::chrono::seconds(60));  // Python starts slowly on a busy machine
    if (!line || !line->starts_with("PTY ")) throw std::runtime_error("simulator did not start");
    pty_ = line->substr(4);
  }
  /// The slave side, e.g. /dev/pts/7.
  const std::string& pty() const { return pty_; }
  testsupport::Background& process() { return proc_; }

 private:
  static std::vector<std::string> command(std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", std::string(VOLKEN_FAKES_DIR) + "/esp_rom_sim.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  testsupport::Background proc_;
  std::string pty_;
};
