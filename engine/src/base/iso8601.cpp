#include "base/iso8601.h"

namespace iso8601 {
namespace {

struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(std::size_t n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  std::size_t digit_run() const {
    std::size_t k = i;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k - i;
  }
  // A fraction after "." or ",", of an element that lasts `unit_ns`
  // nanoseconds: how many whole nanoseconds it adds (cut toward the past,
  // exact for any number of digits), 0 when there is none. `nonzero` tells
  // whether any digit was not 0.
  std::optional<std::int64_t> fraction(std::int64_t unit_ns, bool* nonzero) {
    *nonzero = false;
    if (peek() != '.' && peek() != ',') return 0;
    ++i;
    std::size_t n = digit_run();
    if (n == 0) return std::nullopt;
    // floor(unit * 0.d1...dn), digit by digit from the last one:
    // floor((unit * d + x) / 10) = floor((unit * d + floor(x)) / 10).
    std::int64_t carry = 0;
    for (std::size_t k = n; k-- > 0;) {
      std::int64_t d = s[i + k] - '0';
      if (d != 0) *nonzero = true;
      carry = (unit_ns * d + carry) / 10;
    }
    i += n;
    return carry;
  }
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// ISO weekday of a day number since the epoch: 1 = Monday ... 7 = Sunday.
unsigned weekday(std::int64_t days) {
  std::int64_t w = (days + 3) % 7;  // 1970-01-01 was a Thursday
  if (w < 0) w += 7;
  return static_cast<unsigned>(w) + 1;
}

unsigned weeks_in_year(std::int64_t y) {
  // A year has 53 weeks when it starts on a Thursday, or is a leap year
  // starting on a Wednesday.
  unsigned jan1 = weekday(days_from_civil(y, 1, 1));
  return jan1 == 4 || (jan1 == 3 && is_leap(y)) ? 53 : 52;
}

std::optional<std::int64_t> parse_date(Cursor& c) {
  auto year = c.digits(4);
  if (!year) return std::nullopt;
  bool extended = c.eat('-');
  if (c.peek() == 'W') {
    ++c.i;
    auto week = c.digits(2);
    if (!week) return std::nullopt;
    if (extended && !c.eat('-')) return std::nullopt;
    auto day = c.digits(1);
    if (!day || *week < 1 || static_cast<unsigned>(*week) > weeks_in_year(*year) || *day < 1 || *day > 7)
      return std::nullopt;
    // Week 1 holds the year's first Thursday; its Monday starts the count.
    std::int64_t jan4 = days_from_civil(*year, 1, 4);
    std::int64_t monday1 = jan4 - (weekday(jan4) - 1);
    return monday1 + (*week - 1) * 7 + (*day - 1);
  }
  // Calendar (MM-DD / MMDD) or ordinal (DDD): told apart by the digit count.
  std::size_t run = c.digit_run();
  if (run == 3) {
    auto ord = c.digits(3);
    if (!ord || *ord < 1 || *ord > (is_leap(*year) ? 366 : 365)) return std::nullopt;
    return days_from_civil(*year, 1, 1) + (*ord - 1);
  }
  auto month = c.digits(2);
  if (!month) return std::nullopt;
  if (extended && !c.eat('-')) return std::nullopt;
  auto day = c.digits(2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month))
    return std::nullopt;
  return days_from_civil(*year, *month, *day);
}

// Nanoseconds since midnight (may reach a whole day for 24:00, or a leap
// second past it).
std::optional<std::int64_t> parse_time(Cursor& c) {
  auto hh = c.digits(2);
  if (!hh) return std::nullopt;
  bool extended = c.peek() == ':';
  int mm = 0, ss = 0;
  bool has_min = false, has_sec = false;
  if (extended ? c.eat(':') : c.digit_run() >= 2) {
    auto m = c.digits(2);
    if (!m) return std::nullopt;
    mm = *m;
    has_min = true;
    if (extended ? c.eat(':') : c.digit_run() >= 2) {
      auto s = c.digits(2);
      if (!s) return std::nullopt;
      ss = *s;
      has_sec = true;
    }
  }
  std::int64_t unit = kNanosPerSecond * (has_sec ? 1 : has_min ? 60 : 3600);
  bool nonzero = false;
  auto frac = c.fraction(unit, &nonzero);
  if (!frac) return std::nullopt;
  if (*hh > 24 || mm > 59 || ss > 60) return std::nullopt;
  if (*hh == 24 && (mm != 0 || ss != 0 || nonzero)) return std::nullopt;
  return (std::int64_t{*hh} * 3600 + mm * 60 + ss) * kNanosPerSecond + *frac;
}

std::optional<int> parse_offset(Cursor& c) {
  if (c.eat('Z') || c.eat('z')) return 0;
  int sign;
  if (c.eat('+')) sign = 1;
  else if (c.eat('-')) sign = -1;
  else return std::nullopt;
  auto hh = c.digits(2);
  if (!hh) return std::nullopt;
  int mm = 0;
  if (c.eat(':')) {
    auto m = c.digits(2);
    if (!m) return std::nullopt;
    mm = *m;
  } else if (c.digit_run() == 2) {
    mm = *c.digits(2);
  }
  if (*hh > 23 || mm > 59) return std::nullopt;
  return sign * (*hh * 3600 + mm * 60);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Howard Hinnant's algorithm.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<Instant> parse_instant(std::string_view text, Separator separator) {
  Cursor c{text};
  auto days = parse_date(c);
  if (!days) return std::nullopt;
  if (!c.eat('T') && !c.eat('t') && !(separator == Separator::TOrSpace && c.eat(' '))) return std::nullopt;
  auto day_ns = parse_time(c);
  if (!day_ns) return std::nullopt;
  auto offset = parse_offset(c);
  if (!offset || !c.done()) return std::nullopt;
  // day_ns >= 0, so the division floors.
  std::int64_t secs = 0;
  if (__builtin_mul_overflow(*days, std::int64_t{86400}, &secs) ||
      __builtin_add_overflow(secs, *day_ns / kNanosPerSecond, &secs) ||
      __builtin_sub_overflow(secs, std::int64_t{*offset}, &secs))
    return std::nullopt;
  return Instant{secs, static_cast<std::uint32_t>(*day_ns % kNanosPerSecond)};
}

std::optional<std::int64_t> parse_unix_seconds(std::string_view text) {
  auto at = parse_instant(text);
  if (!at) return std::nullopt;
  return at->seconds;
}

std::optional<std::int64_t> to_unix_millis(const Instant& at) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(at.seconds, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, std::int64_t{at.nanos / 1'000'000}, &ms))
    return std::nullopt;
  return ms;
}

}  // namespace iso8601
