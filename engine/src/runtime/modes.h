#pragma once
// The engine's command line: one optional mode argument, the usage text and
// the exit codes (0 done, 1 failed at run time, 2 unusable command line).

#include <optional>
#include <string>
#include <vector>

namespace modes {

/// The loop's poll interval as the usage text states it, in seconds.
inline constexpr int kPollIntervalSeconds = 60;

/// The usage text, written to standard error as one piece.
std::string usage_text();

/// Runs the mode named by args[0] ("oauth" when args is empty) with the
/// arguments after the program name; returns the exit code.
int dispatch(const std::vector<std::string>& args);

/// One poll, its rendering on standard output; false when the poll failed.
bool run_oauth_once();
bool run_codex_once();
/// Queues a firmware image for the running engine (ota-request).
int run_ota(const std::optional<std::string>& firmware_path);

}  // namespace modes
