#include "runtime/merge.h"

#include <gtest/gtest.h>

using usage::Source;
using usage::UsageSnapshot;

namespace {

UsageSnapshot reading(std::optional<double> session, std::optional<double> weekly, std::optional<std::string> status,
                      std::optional<std::string> weekly_reset = std::nullopt,
                      std::optional<std::string> session_reset = std::nullopt) {
  UsageSnapshot s;
  s.source = Source::Oauth;
  s.five_hour_percent = session;
  s.seven_day_percent = weekly;
  s.status = std::move(status);
  s.seven_day_resets_at = std::move(weekly_reset);
  s.five_hour_resets_at = std::move(session_reset);
  return s;
}

TEST(Normalize, RuleAWeeklySpike) {
  struct Case {
    const char* name;
    UsageSnapshot previous, next;
    std::optional<double> weekly;
    std::optional<std::string> reset, status;
  };
  const Case cases[] = {
      {"kept from before", reading(1, 3.0, "ok", "R1"), reading(0.0, 100.0, std::nullopt, "R2"), 3.0, "R1", "ok"},
      {"previous above 5 gives 0", reading(1, 40.0, "ok", "R1"), reading(0.0, 100.0, std::nullopt, "R2"), 0.0, "R1",
       "ok"},
      {"no previous weekly", UsageSnapshot{}, reading(std::nullopt, 99.0, std::nullopt, "R2"), 0.0, "R2",
       std::nullopt},
      {"status present", reading(1, 3.0, "ok", "R1"), reading(0.0, 100.0, "pro", "R2"), 100.0, "R2", "pro"},
      {"session above 5", reading(1, 3.0, "ok", "R1"), reading(6.0, 100.0, std::nullopt, "R2"), 100.0, "R2",
       std::nullopt},
      {"weekly below 99", reading(1, 3.0, "ok", "R1"), reading(0.0, 98.9, std::nullopt, "R2"), 98.9, "R2",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge::normalize_anthropic_snapshot(c.previous, c.next);
    EXPECT_EQ(r.seven_day_percent, c.weekly);
    EXPECT_EQ(r.seven_day_resets_at, c.reset);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.five_hour_percent, c.next.five_hour_percent);
  }
}

TEST(Normalize, RuleBSessionDip) {
  struct Case {
    const char* name;
    double prev, next;
    const char *prev_reset, *next_reset;
    double result;
  };
  const Case cases[] = {
      {"within 900 s", 50.0, 48.0, "0", "900", 50.0},
      {"901 s apart", 50.0, 48.0, "0", "901", 48.0},
      {"drop of 3.5", 50.0, 46.5, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", 46.5},
      {"drop of exactly 3", 50.0, 47.0, "2026-01-01T00:00:00Z", "2026-01-01T00:10:00+00:00", 50.0},
      {"unparsable, differing", 50.0, 49.0, "soon-a", "soon-b", 49.0},
      {"unparsable, identical", 50.0, 49.0, "soon", "soon", 50.0},
      {"a rise", 50.0, 52.0, "0", "0", 52.0},
      {"extreme resets do not overflow", 50.0, 49.0, "-9223372036854775808", "9223372036854775807", 49.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge::normalize_anthropic_snapshot(reading(c.prev, 10, "ok", "W", c.prev_reset),
                                                 reading(c.next, 10, "ok", "W", c.next_reset));
    EXPECT_EQ(r.five_hour_percent, c.result);
  }
}

TEST(Merge, EmptyReadingAndPerModelCarryOver) {
  UsageSnapshot previous = reading(10, 20, "pro");
  previous.seven_day_opus_percent = 30;
  previous.seven_day_opus_resets_at = "opus-reset";
  previous.seven_day_code_resets_at = "code-reset";

  UsageSnapshot status_only;
  status_only.status = "pro";
  status_only.extra_percent = 5;
  EXPECT_EQ(merge::merge_anthropic_snapshot(previous, status_only), UsageSnapshot::empty());

  UsageSnapshot next = reading(std::nullopt, std::nullopt, std::nullopt);
  next.seven_day_opus_percent = 40;
  auto m = merge::merge_anthropic_snapshot(previous, next);
  EXPECT_EQ(m.seven_day_opus_percent, 40.0);
  EXPECT_EQ(m.seven_day_opus_resets_at, "opus-reset");
  EXPECT_EQ(m.seven_day_code_resets_at, "code-reset");
  EXPECT_FALSE(m.five_hour_percent.has_value()) << "the new reading's own fields are never carried over";
  EXPECT_FALSE(m.status.has_value());
}

TEST(Merge, ParseResetUnix) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {" 1767225600 ", 1767225600},
      {"+42", 42},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"2026-01-01T00:00:00Z", 1767225600},
      {" 2026-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, v] : cases) EXPECT_EQ(merge::parse_reset_unix(text), v) << text;
}

}  // namespace
