/*
 * Both readers share one private parse that trims, takes an optional sign and builds an unsigned
 * 64-bit magnitude; each reader then applies the sign and range rules of its own type.
 */
#include "base/digits.h"

#include <limits>

#include "platform/text.h"

namespace digits {
namespace {

struct Parsed {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Parsed> parse(std::string_view text) {
  std::string_view t = text::trim_view(text);
  Parsed p;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    p.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: for 18446744073709551616, magnitude 1844674407370955161 exceeds
    // (max - 6) / 10 = 1844674407370955160, so the text is refused.
    if (p.magnitude > (kMax - d) / 10) return std::nullopt;
    p.magnitude = p.magnitude * 10 + d;
  }
  return p;
}

}  // namespace

std::optional<std::int64_t> signed_integer(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!p->negative) {
    if (p->magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(p->magnitude);
  }
  // -2^63 is the one magnitude beyond the positive range.
  if (p->magnitude > kMax + 1) return std::nullopt;
  // Casting 2^63 to int64 and negating it would overflow, so the minimum is returned directly.
  if (p->magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(p->magnitude);
}

std::optional<std::uint64_t> unsigned_integer(std::string_view text) {
  auto p = parse(text);
  if (!p || p->negative) return std::nullopt;
  return p->magnitude;
}

}  // namespace digits
