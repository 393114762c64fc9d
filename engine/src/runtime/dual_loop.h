#pragma once
// The engine's long-running mode "oauth": both services polled on a 60 s
// tick, the pair delivered to the unit, status.json published, and between
// ticks a wait in steps of at most 5 s that reacts to Ctrl-C, to the unit's
// refresh requests, to one command from the app, to the link upkeep and to
// the exit of the parent process. Timings: loop_timing.h.

namespace dual_loop {

/// Runs until Ctrl-C (SIGINT) or until the launching parent is gone: the
/// parent is then another process than at start (1, or a subreaper such as
/// the user's service manager), unless it was 1 from the start. SIGTERM keeps
/// its default action.
void run_dual_loop();

}  // namespace dual_loop
