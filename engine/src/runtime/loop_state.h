#pragma once
// The decisions of the dual poll loop, apart from its waiting and its I/O:
// when a tick is due, whether Claude is polled in it, the Claude spacing and
// the rate-limit pause, the back-off after a pass in which both polls failed,
// each failure printed once and each recovery once, and what a refresh
// request from the unit makes due. The clock is given, so tests drive the
// rules with a hand-moved clock instead of waiting.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "sources/usage.h"

namespace loop_state {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using std::chrono::milliseconds;
using Poll = std::expected<usage::UsageSnapshot, http::Failure>;

/// What the loop delivers and publishes: the two stored readings and the
/// last error text of each kind (empty: none).
struct Readings {
  usage::UsageSnapshot claude = usage::UsageSnapshot::empty();
  usage::UsageSnapshot codex = usage::UsageSnapshot::empty();
  std::string claude_error, codex_error, link_error;
};

class LoopState {
 public:
  using Say = std::function<void(const std::string&)>;

  /// `scale` shortens every wait (runtime/loop_timing.h); lines go to `say`.
  LoopState(std::function<Instant()> now, double scale, Say say);

  // ---- the poll pass
  /// Now is at or after the next tick.
  bool tick_due() const { return now_() >= next_tick_; }
  /// Starts a pass: the next tick is one tick from now. True when Claude is
  /// due (polled in this pass beside Codex).
  bool start_pass();
  enum class After { Deliver, BackOff };
  /// Takes the pass's results (Claude's only when it was polled) into the
  /// readings and error texts. BackOff: both failed and nothing is stored;
  /// the line is printed, and the loop waits `backoff_wait()` (unless it
  /// stops), then calls `backed_off()`. Deliver: the back-off starts over.
  After finish_pass(const std::optional<Poll>& claude, const Poll& codex);
  /// The back-off to wait now, scaled.
  milliseconds backoff_wait() const { return scaled(backoff_); }
  /// After a full back-off wait: it doubles (at most 60 s) and the next
  /// pass is due at once.
  void backed_off();

  // ---- the wait step
  milliseconds wait_step() const { return scaled(kWaitStep); }
  /// A refresh request of the unit: the tick is due now, and Claude too
  /// unless a rate-limit pause runs (then at its end).
  void refresh_requested();

  Readings& readings() { return readings_; }
  const Readings& readings() const { return readings_; }

  // For tests.
  Instant next_tick() const { return next_tick_; }
  Instant claude_due() const { return claude_due_; }
  std::optional<Instant> pause_end() const { return pause_end_; }
  /// The nominal back-off (as the line names it).
  milliseconds backoff() const { return backoff_; }

 private:
  static constexpr milliseconds kWaitStep{5000};
  milliseconds scaled(milliseconds d) const;

  std::function<Instant()> now_;
  double scale_;
  Say say_;
  milliseconds backoff_;
  Instant next_tick_;
  Instant claude_due_;
  std::optional<Instant> pause_end_;
  Readings readings_;
};

}  // namespace loop_state
