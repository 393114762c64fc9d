#include "base/iso8601.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

TEST(Iso8601, DateFormsFractionsAndOffsets) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
  } cases[] = {
      {"2026-01-01T00:00:00Z", kNow},
      {"20260101T000000Z", kNow},
      {"2026-001T00:00Z", kNow},                 // ordinal
      {"2026001T00Z", kNow},
      {"2026-W01-4T00:00:00Z", kNow},            // 2026-01-01 is the Thursday of week 1
      {"2026W014T00:00:00Z", kNow},
      {"2020-W53-7T00:00:00Z", 1609632000},      // 2021-01-03, a year with 53 weeks
      {"2025-W53-1T00:00:00Z", std::nullopt},    // 2025 has 52
      {"2026-W53-1T00:00:00Z", 1798416000},      // 2026 starts on a Thursday: 53
      {"2026-01-01T00:00:59.999Z", kNow + 59},   // fractions are dropped
      {"2026-01-01T00:00:59.999999999999999Z", kNow + 59},
      {"2026-01-01T00.99999999999999999999Z", kNow + 3599},
      {"2026-01-01T00:00:00,5+00:00", kNow},
      {"2026-01-01T00:30.5Z", kNow + 1830},      // fraction of a minute
      {"2026-01-01T05:30:00+0530", kNow},
      {"2026-01-01T05:00:00+05", kNow},
      {"2025-12-31T24:00:00Z", kNow},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T25:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00Zjunk", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00+2400", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(iso8601::parse_unix_seconds(c.text), c.unix);
  }
}

// Fractions are exact to the nanosecond and cut toward the past, however
// many digits they have and whichever element they belong to.
TEST(Iso8601, InstantsExactInIntegers) {
  using iso8601::Instant;
  struct Case {
    const char* text;
    std::optional<Instant> at;
  } cases[] = {
      {"2026-01-01T00:00:59.999999999999999Z", Instant{kNow + 59, 999'999'999}},
      {"2026-01-01T00:00:00.000000001Z", Instant{kNow, 1}},
      {"2026-01-01T00:00:00.0000000019Z", Instant{kNow, 1}},
      {"2026-01-01T00:00.99999999999999999999Z", Instant{kNow + 59, 999'999'999}},  // of a minute
      {"2026-01-01T00:00.0000000000001Z", Instant{kNow, 0}},
      {"2026-01-01T00.5Z", Instant{kNow + 1800, 0}},                                // of an hour
      {"2026-01-01T00,000000000000000000000000000000000001Z", Instant{kNow, 0}},
      {"1969-12-31T23:59:59.5Z", Instant{-1, 500'000'000}},
      {"0000-01-01T00:00:00Z", Instant{-62'167'219'200, 0}},
      {"9999-12-31T23:59:59.999999999-23:59", Instant{253'402'387'139, 999'999'999}},
      {"2025-12-31T24:00:00.000Z", Instant{kNow, 0}},
      {"2025-12-31T24:00:00.0000000000001Z", std::nullopt},  // past the end of the day
      {"2025-12-31T23:59:60.5Z", Instant{kNow, 500'000'000}},  // a leap second
      {"2026-01-01T00:00:00.Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(iso8601::parse_instant(c.text), c.at);
  }
  EXPECT_EQ(iso8601::parse_instant("2026-01-01 00:00:00Z", iso8601::Separator::TOrSpace), (Instant{kNow, 0}));
  EXPECT_EQ(iso8601::to_unix_millis(Instant{kNow + 59, 999'999'999}), (kNow + 59) * 1000 + 999);
  EXPECT_EQ(iso8601::to_unix_millis(Instant{INT64_MAX / 1000 + 1, 0}), std::nullopt);
}

}  // namespace
