/*
 * Tests the display helpers: minute counts shortened to one unit, the one-line status text of a
 * device payload, and the multi-line text of a usage snapshot, each checked against exact expected
 * strings.
 */
#include "link/display.h"

#include <gtest/gtest.h>

using usage::Source;
using usage::UsageSnapshot;

namespace {

TEST(Display, FmtMinutes) {
  // Each count is cut down to its largest whole unit: 119 gives "1h", 2879 gives "1d", and
  // UINT64_MAX divided by 1440 still prints without overflow.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0m"}, {1, "1m"}, {59, "59m"}, {60, "1h"}, {119, "1h"}, {1439, "23h"}, {1440, "1d"}, {2879, "1d"},
      {UINT64_MAX, "12810238940076077d"}};
  for (const auto& [m, text] : cases) EXPECT_EQ(display::fmt_minutes(m), text) << m;
}

TEST(Display, CompactLine) {
  payload::DevicePayload p;
  // A default payload is not ok, so both services show "--"; a time of 5 s prints 00:00:05Z.
  EXPECT_EQ(display::render_compact_line(p, 5), "00:00:05Z ANTH=--  CODEX=--\n");
  p.ok = true;
  p.s = 42;
  p.sr = 190;
  p.w = 17;
  p.wr = 7300;
  p.st = "pro";
  p.cok = true;
  p.cst = "";
  // sr 190 minutes gives "3h" and wr 7300 gives "5d"; Codex fields left unset print as 0%/0m.
  EXPECT_EQ(display::render_compact_line(p, 1767225600 + 13 * 3600 + 4 * 60 + 59),
            "13:04:59Z ANTH=42%/3h|17%/5d(pro)  CODEX=0%/0m|0%/0m()\n");
  // A time before the epoch still prints 00:00:00Z.
  EXPECT_EQ(display::render_compact_line(p, -100).substr(0, 9), "00:00:00Z");
}

TEST(Display, Render) {
  struct Case {
    const char* name;
    UsageSnapshot s;
    const char* text;
  };
  UsageSnapshot zero_week;
  zero_week.seven_day_percent = 0.0;
  zero_week.seven_day_opus_percent = 5.0;
  UsageSnapshot partial;
  partial.source = Source::Web;
  partial.five_hour_percent = 42.5;
  partial.seven_day_percent = 12.3;
  partial.seven_day_opus_resets_at = "2026-01-08T00:00:00Z";
  partial.seven_day_sonnet_percent = 50;
  partial.extra_percent = 99;
  partial.status = "max";
  UsageSnapshot codex;
  codex.source = Source::Codex;
  codex.five_hour_percent = 43.5;
  codex.five_hour_resets_at = "1767225600";
  codex.seven_day_resets_at = "1767830400";
  // 42.5 prints "42%" yet 43.5 prints "44%", so halves round to even; a zero weekly percent drops
  // the opus lines.
  const Case cases[] = {
      {"empty", UsageSnapshot::empty(),
       "source: unknown\nsession 5h: not available\nsession 5h resets: not available\nweekly 7d: not available\n"},
      {"zero weekly hides opus", zero_week,
       "source: unknown\nsession 5h: not available\nsession 5h resets: not available\nweekly 7d: not available\n"},
      {"web partial", partial,
       "source: claude.ai (web)\nsession 5h: 42%\nsession 5h resets: not available\nweekly 7d: 12%\n"
       "weekly 7d resets: not available\nweekly 7d opus: not available\n"
       "weekly 7d opus resets: 2026-01-08T00:00:00Z\nstatus: max\n"},
      {"codex digits", codex,
       "source: openai codex\nsession 5h: 44%\nsession 5h resets: 1767225600\nweekly 7d: not available\n"
       "weekly 7d resets: 1767830400\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display::render(c.s), c.text);
  }
}

}  // namespace
