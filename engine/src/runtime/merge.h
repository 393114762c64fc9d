#pragma once
// The glitch guard and merge every new Claude reading passes before it
// replaces the stored one. Codex readings are stored as they come.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sources/usage.h"

namespace merge {

/// Thresholds of the glitch guard.
inline constexpr double kSpikeWeeklyPercent = 99.0;   // rule A: weekly at least this ...
inline constexpr double kSpikeSessionPercent = 5.0;   // ... with the session at most this
inline constexpr double kDipPercent = 3.0;            // rule B: largest session drop undone
inline constexpr std::int64_t kSameResetSeconds = 900;  // rule B: reset times this close are one reset

/// Rule A: a weekly value of 99 % or more with an empty session and no
/// status is a glitch; the previous weekly value (when at most 5 %, else 0),
/// reset text and status are kept. Rule B: a session drop of at most 3
/// points with the same reset is undone.
usage::UsageSnapshot normalize_anthropic_snapshot(const usage::UsageSnapshot& previous, usage::UsageSnapshot next);
/// A reading without source and windows becomes the empty snapshot; else the
/// new reading, with the per-model weekly fields it lacks taken from before.
usage::UsageSnapshot merge_anthropic_snapshot(const usage::UsageSnapshot& previous, usage::UsageSnapshot next);
/// Digits (trimmed, optional sign) as Unix seconds, else the untrimmed text
/// as an ISO 8601 date-time with offset.
std::optional<std::int64_t> parse_reset_unix(std::string_view text);

}  // namespace merge
