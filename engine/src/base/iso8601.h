#pragma once
// ISO 8601 date-time texts with a required time of day and UTC offset, as the
// usage services write reset times.

#include <cstdint>
#include <optional>
#include <string_view>

namespace iso8601 {

/// An instant: Unix seconds, and the nanoseconds after them (0 to 999999999).
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Instant&) const = default;
};

/// The separator between date and time: "T" or "t"; the RFC 3339 profile
/// also takes a blank.
enum class Separator { T, TOrSpace };

/// Reads a date and time with an offset. The fraction is exact to the
/// nanosecond, any further digits cut toward the past. Accepted:
///   date   calendar YYYY-MM-DD / YYYYMMDD, ordinal YYYY-DDD / YYYYDDD,
///          week YYYY-Www-D / YYYYWwwD
///   "T" (or "t")
///   time   hh:mm[:ss] / hhmm[ss], with a fraction ("." or ",") on the last
///          element given; 24:00[:00] means the end of the day; a leap
///          second :60 counts as the next second
///   offset "Z" / "z", ±hh:mm, ±hhmm or ±hh
/// Nothing for anything else: a bare date, a time without offset, extra text,
/// impossible dates (February 30th, week 53 of a year that has 52), or an
/// instant beyond the 64-bit range.
std::optional<Instant> parse_instant(std::string_view text, Separator separator = Separator::T);

/// parse_instant's whole Unix seconds (the fraction dropped, toward the past).
std::optional<std::int64_t> parse_unix_seconds(std::string_view text);

/// Whole milliseconds since the epoch (toward the past); nothing when they
/// do not fit 64 bits.
std::optional<std::int64_t> to_unix_millis(const Instant& at);

/// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace iso8601
