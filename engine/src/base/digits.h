#pragma once
// Whole decimal numbers in texts from outside (reset times, expiry times,
// the unit's uptime): one reader and one trimming rule for every caller.

#include <cstdint>
#include <optional>
#include <string_view>

namespace digits {

/// The number in `text`: white space at either end is ignored (the rule of
/// text::trim_view, Unicode spaces included), then an optional single '+'
/// or '-', then one or more ASCII digits and nothing else. Nothing for any
/// other text, a sign alone, or a value outside the signed 64-bit range.
std::optional<std::int64_t> signed_integer(std::string_view text);

/// The same form for the unsigned 64-bit range: a '-' sign is refused.
std::optional<std::uint64_t> unsigned_integer(std::string_view text);

}  // namespace digits
