// The ISO 8601 reader: an instant it accepts, written back as a plain UTC
// calendar date-time with nine fraction digits, reads as the same instant
// (with a blank for the "T" only where a blank is allowed); its seconds and
// milliseconds are the instant's, cut toward the past. The credential
// expiry reader takes the same text without harm.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/iso8601.h"
#include "fuzz_support.h"
#include "sources/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json member = std::string(text);
  (void)oauth::expiry_from_json(&member);

  auto at = iso8601::parse_instant(text);
  auto secs = iso8601::parse_unix_seconds(text);
  FUZZ_CHECK(secs == (at ? std::optional(at->seconds) : std::nullopt));
  if (!at) return 0;
  FUZZ_CHECK(at->nanos < 1'000'000'000);
  if (auto ms = iso8601::to_unix_millis(*at))
    FUZZ_CHECK(static_cast<__int128>(*ms) == static_cast<__int128>(at->seconds) * 1000 + at->nanos / 1'000'000);

  // Four-digit years with any offset stay within a day of years 0..9999.
  FUZZ_CHECK(at->seconds >= -62'167'219'200 - 86'400 && at->seconds <= 253'402'300'799 + 86'400);
  const sys_seconds whole{seconds{at->seconds}};
  const sys_days day = floor<days>(whole);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{whole - day};
  FUZZ_CHECK(iso8601::days_from_civil(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                      static_cast<unsigned>(ymd.day())) == day.time_since_epoch().count());
  if (ymd.year() < year{0} || ymd.year() > year{9999}) return 0;
  std::string plain = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count(), at->nanos);
  FUZZ_CHECK(iso8601::parse_instant(plain) == at);
  plain[10] = ' ';
  FUZZ_CHECK(iso8601::parse_instant(plain, iso8601::Separator::TOrSpace) == at);
  FUZZ_CHECK(!iso8601::parse_instant(plain));
  return 0;
}
