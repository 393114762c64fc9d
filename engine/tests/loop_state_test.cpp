// The dual loop's timing rules on a clock moved by hand: ticks, the Claude
// spacing, the rate-limit pause, the back-off, refresh requests, and each
// failure printed once and each recovery once.
#include "runtime/loop_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using loop_state::LoopState;
using loop_state::Poll;
using std::chrono::seconds;
using After = LoopState::After;

namespace {

usage::UsageSnapshot reading(bool with_source, double five_hour) {
  usage::UsageSnapshot s;
  if (with_source) s.source = usage::Source::Oauth;
  s.five_hour_percent = five_hour;
  return s;
}
Poll failure(const std::string& text, long status = 0) { return std::unexpected(http::Failure{text, status}); }
const Poll kRead = reading(true, 10);
const Poll kNoSource = usage::UsageSnapshot::empty();  // no Claude process runs
const Poll kLimited = failure("status 429", 429);
const Poll kDown = failure("connect failed");

class Loop : public testing::Test {
 protected:
  const loop_state::Instant t0 = loop_state::Instant(1000h);
  loop_state::Instant now = t0;
  std::vector<std::string> lines;
  LoopState state{[this] { return now; }, 1.0, [this](const std::string& l) { lines.push_back(l); }};

  void at(seconds s) { now = t0 + s; }
  seconds since_t0(loop_state::Instant t) const { return std::chrono::duration_cast<seconds>(t - t0); }
  /// One pass at `s`: whether Claude was polled, and what follows.
  std::pair<bool, After> pass(seconds s, const Poll& claude, const Poll& codex) {
    at(s);
    bool polled = state.start_pass();
    std::optional<Poll> c;
    if (polled) c = claude;
    return {polled, state.finish_pass(c, codex)};
  }
  std::vector<std::string> take_lines() { return std::exchange(lines, {}); }
};

TEST_F(Loop, TicksComeOneTickAfterEachPassStarts) {
  EXPECT_TRUE(state.tick_due()) << "the first tick is due at once";
  at(0s);
  state.start_pass();
  EXPECT_EQ(since_t0(state.next_tick()), 60s);
  at(59s);
  EXPECT_FALSE(state.tick_due());
  at(60s);
  EXPECT_TRUE(state.tick_due());
  EXPECT_EQ(state.wait_step(), 5000ms);

  // Every wait is shortened by the scale, never below 1 ms.
  loop_state::Instant t = t0;
  LoopState fast([&] { return t; }, 0.01, [](const std::string&) {});
  fast.start_pass();
  EXPECT_EQ(fast.next_tick() - t0, 600ms);
  EXPECT_EQ(fast.wait_step(), 50ms);
  EXPECT_EQ(fast.backoff_wait(), 10ms);
  LoopState tiny([&] { return t; }, 1e-9, [](const std::string&) {});
  EXPECT_EQ(tiny.wait_step(), 1ms);
}

// Each row is one pass at a time: whether Claude was polled in it, and the
// lines it printed.
TEST_F(Loop, ClaudeSpacingRateLimitPauseAndRecovery) {
  struct Row {
    seconds t;
    Poll claude;  // its answer, when polled
    bool polled;
    std::vector<std::string> lines;
  };
  const std::string failed = "volken: anthropic poll failed: status 429";
  const std::string pausing = "volken: pausing anthropic polls for 3m after rate limit";
  const Row rows[] = {
      {0s, kRead, true, {}},
      {60s, kRead, false, {}},           // 120 s after a reading with a source
      {120s, kLimited, true, {failed, pausing}},
      {180s, kRead, false, {}},          // paused for 180 s
      {299s, kRead, false, {}},
      {300s, kLimited, true, {pausing}},  // the same error is not printed again, but pauses again
      {480s, kNoSource, true, {"volken: anthropic poll recovered"}},
      {540s, kNoSource, true, {}},       // no source: due at every tick
      {600s, kDown, true, {"volken: anthropic poll failed: connect failed"}},
      {660s, kDown, true, {}},           // other failures: polled at every tick, printed once
      {720s, kRead, true, {"volken: anthropic poll recovered"}},
      {780s, kRead, false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.t.count());
    auto [polled, after] = pass(r.t, r.claude, reading(true, 7));
    EXPECT_EQ(polled, r.polled);
    EXPECT_EQ(after, After::Deliver);
    EXPECT_EQ(take_lines(), r.lines);
  }
}

TEST_F(Loop, BackOffDoublesToAMinuteAndStartsOverAtADelivery) {
  std::vector<std::string> shown;
  for (int i = 0; i < 9; ++i) {
    auto [polled, after] = pass(seconds(i * 100), kDown, failure("codex down"));
    ASSERT_EQ(after, After::BackOff);
    EXPECT_TRUE(polled) << "a failed Claude poll leaves it due";
    shown.push_back(take_lines().back());
    EXPECT_EQ(state.backoff_wait(), state.backoff());
    state.backed_off();
    EXPECT_TRUE(state.tick_due()) << "the next pass starts at once";
  }
  std::vector<std::string> want;
  for (int s : {1, 2, 4, 8, 16, 32, 60, 60, 60}) want.push_back(fmt::format("volken: both polls failed, retrying in {}s", s));
  EXPECT_EQ(shown, want);

  EXPECT_EQ(pass(1000s, kDown, reading(true, 7)).second, After::Deliver);
  EXPECT_EQ(take_lines(), std::vector<std::string>{"volken: codex poll recovered"});
  EXPECT_EQ(state.backoff(), 1000ms);
}

TEST_F(Loop, WhatKeepsABothFailedPassFromBackingOff) {
  struct Case {
    const char* name;
    std::optional<Poll> before;  // a Claude answer of an earlier pass
    Poll claude;
    After after;
  } cases[] = {
      {"nothing stored", std::nullopt, kDown, After::BackOff},
      {"Claude returned the empty reading", std::nullopt, kNoSource, After::Deliver},
      {"a stored Claude reading has data", kRead, kDown, After::Deliver},
      {"Claude paused, nothing stored", std::nullopt, kLimited, After::BackOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = t0;
    LoopState s([this] { return now; }, 1.0, [](const std::string&) {});
    if (c.before) {
      s.start_pass();
      ASSERT_EQ(s.finish_pass(*c.before, failure("codex down")), After::Deliver);
      now += 200s;
    }
    s.start_pass();
    EXPECT_EQ(s.finish_pass(c.claude, failure("codex down")), c.after);
  }

  // A stored Codex reading with data keeps being delivered while Codex fails.
  ASSERT_EQ(pass(0s, kDown, reading(true, 7)).second, After::Deliver);
  EXPECT_EQ(pass(60s, kDown, failure("codex down")).second, After::Deliver);
  EXPECT_EQ(state.readings().codex.five_hour_percent, 7);
  EXPECT_EQ(state.readings().codex_error, "codex down");
}

TEST_F(Loop, RefreshMakesTheTickDueAndClaudeUnlessPaused) {
  ASSERT_EQ(pass(0s, kRead, reading(true, 7)).second, After::Deliver);
  at(10s);
  state.refresh_requested();
  EXPECT_EQ(take_lines(), std::vector<std::string>{"volken: refresh requested by unit"});
  EXPECT_TRUE(state.tick_due());
  EXPECT_EQ(since_t0(state.claude_due()), 10s) << "the Claude spacing gives way to the unit";

  ASSERT_TRUE(pass(10s, kLimited, reading(true, 7)).first);
  at(20s);
  state.refresh_requested();
  EXPECT_TRUE(state.tick_due());
  EXPECT_EQ(since_t0(state.claude_due()), 190s) << "the pause holds";
  EXPECT_FALSE(pass(20s, kRead, reading(true, 7)).first);
  at(200s);
  state.refresh_requested();
  EXPECT_EQ(since_t0(state.claude_due()), 200s) << "after its end the pause no longer holds back";
}

}  // namespace
