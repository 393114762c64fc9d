/*
 * Applies each pass's poll results to the stored readings and sets when the next tick and the next
 * Claude poll fall, reading every time from the injected clock. For each pass the loop calls
 * start_pass, then finish_pass, then backed_off after a back-off wait; refresh_requested may pull
 * both due times forward.
 */
#include "runtime/loop_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/loop_timing.h"
#include "runtime/merge.h"

namespace loop_state {

LoopState::LoopState(std::function<Instant()> now, double scale, Say say)
    : now_(std::move(now)),
      scale_(scale),
      say_(std::move(say)),
      backoff_(loop_timing::kBackoffStart),
      next_tick_(now_()),
      claude_due_(next_tick_) {}

milliseconds LoopState::scaled(milliseconds d) const { return loop_timing::scaled(d, scale_); }

bool LoopState::start_pass() {
  const auto now = now_();
  // Counting from the pass's start keeps the time spent polling from stretching the 60 s period.
  next_tick_ = now + scaled(loop_timing::kTick);
  return now >= claude_due_;
}

LoopState::After LoopState::finish_pass(const std::optional<Poll>& claude, const Poll& codex) {
  const auto now = now_();
  auto& r = readings_;
  bool claude_returned_reading = false;
  if (claude) {
    if (!*claude) {
      const std::string& e = claude->error().text;
      if (e != r.claude_error) {
        say_(fmt::format("volken: anthropic poll failed: {}", e));
        r.claude_error = e;
      }
      // Any other failure leaves claude_due_ in the past, so Claude is polled again on the next
      // tick.
      if (claude->error().rate_limited()) {
        claude_due_ = now + scaled(loop_timing::kRateLimitPause);
        pause_end_ = claude_due_;
        say_(fmt::format("volken: pausing anthropic polls for {}m after rate limit",
                         loop_timing::kRateLimitPause.count() / 60000));
      }
    } else {
      claude_returned_reading = true;
      const bool had_source = (*claude)->source.has_value();
      r.claude = merge::merge_anthropic_snapshot(r.claude, merge::normalize_anthropic_snapshot(r.claude, **claude));
      // With a source, Claude skips every other tick (120 s spacing on a 60 s tick); without one,
      // it is polled on each tick.
      claude_due_ = had_source ? now + scaled(loop_timing::kClaudeSpacing) : now;
      pause_end_.reset();
      if (!r.claude_error.empty()) {
        say_("volken: anthropic poll recovered");
        r.claude_error.clear();
      }
    }
  }

  if (codex) {
    r.codex = *codex;
    if (!r.codex_error.empty()) {
      say_("volken: codex poll recovered");
      r.codex_error.clear();
    }
  } else {
    if (codex.error().text != r.codex_error) {
      say_(fmt::format("volken: codex poll failed: {}", codex.error().text));
      r.codex_error = codex.error().text;
    }
    // Back-off happens only when Claude gave nothing this pass and neither stored reading has
    // data; otherwise the stored readings are delivered.
    if (!claude_returned_reading && !r.claude.has_data() && !r.codex.has_data()) {
      say_(fmt::format("volken: both polls failed, retrying in {}s", backoff_.count() / 1000));
      return After::BackOff;
    }
  }
  backoff_ = loop_timing::kBackoffStart;
  return After::Deliver;
}

void LoopState::backed_off() {
  // Nominal waits run 1, 2, 4, 8, 16, 32 s, then stay at 60 s.
  backoff_ = std::min(backoff_ * 2, loop_timing::kBackoffMax);
  next_tick_ = now_();
}

void LoopState::refresh_requested() {
  say_("volken: refresh requested by unit");
  const auto now = now_();
  next_tick_ = now;
  // An expired pause_end_ is never cleared, so the max turns it into now.
  claude_due_ = pause_end_ ? std::max(*pause_end_, now) : now;
}

}  // namespace loop_state
