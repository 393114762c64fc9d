#pragma once
// Running a tool as a child process with its output captured: the engine's
// process check (`pgrep`) and the keychain reads through `security` and
// `secret-tool`. The program is found through PATH when its name holds no
// "/".
//
// Each tool runs in a process group of its own, and the whole group is
// killed when the run ends early and once the tool itself has ended, so no
// child of a tool outlives its run. Every run has a deadline (a tool that
// hangs, or whose output stays open, is killed once it has passed), ends
// within cancel::kPoll once the process-wide cancel fires
// (platform/cancel.h: Ctrl-C, the app gone), and keeps at most a capped
// amount of standard output and standard error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace proc {

/// Longest a tool may run when the caller names no deadline of its own.
inline constexpr std::chrono::milliseconds kRunDeadline{30000};
/// Standard error kept of a tool; the rest is read and dropped.
inline constexpr std::size_t kMaxErr = 64 * 1024;
/// Standard output taken of a tool when the caller names no cap of its own.
inline constexpr std::size_t kMaxOut = 1024 * 1024;

struct Output {
  /// Exit code when the tool ended normally.
  std::optional<int> exit_code;
  /// Signal number when a signal ended it.
  std::optional<int> signal;
  std::string out;
  std::string err;
  /// Standard output grew past the caller's limit: the tool was killed and
  /// `out` is empty.
  bool out_overflow = false;
  /// The deadline passed: the tool was killed.
  bool timed_out = false;
  /// The process-wide cancel fired: the tool was killed.
  bool cancelled = false;

  bool success() const { return !timed_out && !cancelled && !out_overflow && exit_code && *exit_code == 0; }
  /// The end of the tool in words: "exit status: 44", "signal: 9",
  /// "timed out" or "cancelled".
  std::string status_text() const;
};

/// Runs argv with `stdin_data` on its standard input (empty: closed at once)
/// and waits for its end. The error is the system's description of why the
/// tool could not be started ("No such file or directory (os error 2)").
/// A tool whose standard output grows past `max_out` bytes is killed at
/// once (`Output::out_overflow`); one still running (or whose output is
/// still open) after `deadline` is killed (`Output::timed_out`), and so is
/// one running when the cancel fires (`Output::cancelled`). When the tool
/// ends while a child of it holds its output open, the child is killed and
/// what the tool wrote is its output.
std::expected<Output, std::string> run(const std::vector<std::string>& argv, const std::string& stdin_data = {},
                                       std::size_t max_out = kMaxOut,
                                       std::chrono::milliseconds deadline = kRunDeadline);

/// True when `pgrep -i NAME` prints anything (a process whose name contains
/// NAME in any case is running; a flood of output counts, and is not kept);
/// false when the tool cannot start, does not end in time or is cancelled.
bool name_running(const std::string& name);

/// The first executable file named `name` in the folders of PATH, if any.
std::optional<std::string> find_in_path(const std::string& name);

/// The system's description of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace proc
