/*
 * Renders usage data as text for people. The compact line joins a UTC time of day with one segment
 * per provider, each built by provider_segment with fmt_minutes for reset times. render writes one
 * report line per field of a snapshot and shows "not available" for each absent value. All
 * functions are pure apart from the overload that reads the system clock.
 */
#include "link/display.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace display {
namespace {

// "{:.0}%": rounded to the nearest whole number, halves to even.
std::string percent(double v) {
  // NaN is caught here, so the output is always "NaN%" whatever fmt would print for it.
  if (std::isnan(v)) return "NaN%";
  return fmt::format("{:.0f}%", v);
}

std::string percent_or_na(const std::optional<double>& v) { return v ? percent(*v) : "not available"; }
std::string text_or_na(const std::optional<std::string>& v) { return v ? *v : "not available"; }

}  // namespace

std::string fmt_minutes(std::uint64_t minutes) {
  // Shows the largest unit only, rounded down: 59 gives "59m", 60 gives "1h", 1439 gives "23h",
  // 1440 gives "1d", and 3000 gives "2d".
  if (minutes < 60) return fmt::format("{}m", minutes);
  if (minutes < 1440) return fmt::format("{}h", minutes / 60);
  return fmt::format("{}d", minutes / 1440);
}

std::string provider_segment(std::string_view label, bool ok, std::uint32_t session_percent,
                             std::uint64_t session_reset_minutes, std::uint32_t weekly_percent,
                             std::uint64_t weekly_reset_minutes, std::string_view status) {
  // A provider that is not ok hides all of its numbers and its status.
  if (!ok) return fmt::format("{}=--", label);
  return fmt::format("{}={}%/{}|{}%/{}({})", label, session_percent, fmt_minutes(session_reset_minutes),
                     weekly_percent, fmt_minutes(weekly_reset_minutes), status);
}

std::string render_compact_line(const payload::DevicePayload& p, std::int64_t unix_seconds) {
  // Negative times are clamped to zero, which shows "00:00:00Z". For example, 3725 seconds gives
  // 01:02:05Z, with the hours taken modulo 24.
  std::int64_t t = unix_seconds < 0 ? 0 : unix_seconds;
  std::string time = fmt::format("{:02}:{:02}:{:02}Z", t / 3600 % 24, t / 60 % 60, t % 60);
  return fmt::format("{} {}  {}\n", time, provider_segment("ANTH", p.ok, p.s, p.sr, p.w, p.wr, p.st),
                     provider_segment("CODEX", p.cok, p.cs, p.csr, p.cw, p.cwr, p.cst));
}

std::string render_compact_line(const payload::DevicePayload& p) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return render_compact_line(p, secs.count());
}

std::string render(const usage::UsageSnapshot& s) {
  std::string out;
  std::string source = "unknown";
  if (s.source) {
    switch (*s.source) {
      case usage::Source::Oauth: source = "claude oauth"; break;
      // The web source is named by the host constant rather than a fixed word.
      case usage::Source::Web: source = fmt::format("{} (web)", kClaudeWebHost); break;
      case usage::Source::Codex: source = "openai codex"; break;
    }
  }
  out += fmt::format("source: {}\n", source);
  out += fmt::format("session 5h: {}\n", percent_or_na(s.five_hour_percent));
  out += fmt::format("session 5h resets: {}\n", text_or_na(s.five_hour_resets_at));
  // The weekly block appears when a reset time exists or the percent is strictly above zero. So a
  // 0% with no reset time reads "not available", and the Opus lines can appear only inside this
  // block.
  bool weekly_shown = s.seven_day_resets_at || (s.seven_day_percent && *s.seven_day_percent > 0.0);
  if (!weekly_shown) {
    out += "weekly 7d: not available\n";
  } else {
    out += fmt::format("weekly 7d: {}\n", percent_or_na(s.seven_day_percent));
    out += fmt::format("weekly 7d resets: {}\n", text_or_na(s.seven_day_resets_at));
    if (s.seven_day_opus_percent || s.seven_day_opus_resets_at) {
      out += fmt::format("weekly 7d opus: {}\n", percent_or_na(s.seven_day_opus_percent));
      out += fmt::format("weekly 7d opus resets: {}\n", text_or_na(s.seven_day_opus_resets_at));
    }
  }
  if (s.status) out += fmt::format("status: {}\n", *s.status);
  return out;
}

}  // namespace display
