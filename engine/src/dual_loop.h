#pragma once
// The engine's long-running mode "oauth": both services polled on a 60 s
// tick, the pair delivered to the unit, status.json published, and between
// ticks a wait in steps of at most 5 s that reacts to Ctrl-C, to the unit's
// refresh requests, to one command from the app, to the link upkeep and to
// the exit of the parent process. Timings: loop_timing.h.

#include <cstdint>
#include <optional>

namespace dual_loop {

/// Runs until Ctrl-C (SIGINT) or until the launching parent is gone. SIGTERM
/// keeps its default action.
void run_dual_loop();

/// The parent process id as `ps -o ppid= -p PID` reports it; nothing when the
/// tool cannot start or prints no number.
std::optional<std::uint32_t> current_ppid();

}  // namespace dual_loop
