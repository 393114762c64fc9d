#pragma once
// Child processes for integration tests: run a program to its end with its
// output captured, or keep a peer (a fake server) running in the background.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunOptions {
  /// Variables set (or, with a value of nullopt, removed) on top of this
  /// process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout{60000};
};

struct RunResult {
  int exit_code = -1;   // -1 when killed by a signal or the time-out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

/// Runs argv[0] (searched on PATH when it holds no "/") and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

/// A program kept running in the background, killed (SIGTERM, then SIGKILL)
/// when the object goes away. Its standard output is a pipe read line by line;
/// its standard error goes to ours, or to a file when `stderr_path` is set.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& opts = {},
             const std::optional<std::string>& stderr_path = std::nullopt);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  /// The next line of standard output (without its line feed), or nothing at
  /// end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  /// Sends a signal.
  void signal(int sig);
  /// Waits for the exit; the exit code, or -1 after a signal or the time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

/// Starts a Python fake from tests/fakes that prints its port as its first
/// line ("PORT <n>") and returns the base address http://127.0.0.1:<n>.
class FakeServer {
 public:
  explicit FakeServer(const std::string& script, const std::vector<std::string>& args = {});
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  Background& process() { return proc_; }

 private:
  Background proc_;
  int port_ = 0;
  std::string url_;
};

}  // namespace testsupport
