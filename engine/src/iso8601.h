#pragma once
// ISO 8601 date-time texts with a required time of day and UTC offset, as the
// usage services write reset times.

#include <cstdint>
#include <optional>
#include <string_view>

namespace iso8601 {

/// Reads a date and time with an offset and gives Unix seconds (fractions of
/// a second dropped, toward the past). Accepted:
///   date   calendar YYYY-MM-DD / YYYYMMDD, ordinal YYYY-DDD / YYYYDDD,
///          week YYYY-Www-D / YYYYWwwD
///   "T" (or "t")
///   time   hh:mm[:ss] / hhmm[ss], with a fraction ("." or ",") on the last
///          element given; 24:00[:00] means the end of the day; a leap
///          second :60 counts as the next second
///   offset "Z" / "z", ±hh:mm, ±hhmm or ±hh
/// Nothing for anything else: a bare date, a time without offset, extra text,
/// impossible dates (February 30th, week 53 of a year that has 52).
std::optional<std::int64_t> parse_unix_seconds(std::string_view text);

/// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace iso8601
