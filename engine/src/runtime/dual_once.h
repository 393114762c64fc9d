#pragma once
// The one-shot dual mode: one poll of each service, one payload line on
// standard output, with a cache between runs that keeps the last readings
// and the Claude cool-down (files::snapshot_cache_file()).

#include <filesystem>
#include <optional>

#include "base/json_strict.h"
#include "sources/usage.h"

namespace dual_once {

/// Claude cool-downs, in seconds (the loop's spacing and rate-limit pause).
inline constexpr long long kCooldownSeconds = 120;
inline constexpr long long kRateLimitCooldownSeconds = 180;

struct SnapshotCache {
  usage::UsageSnapshot anthropic;
  usage::UsageSnapshot codex;
  std::optional<long long> anthropic_cooldown_until;

  bool operator==(const SnapshotCache&) const = default;
};

std::string cache_to_json(const SnapshotCache& c);
json_strict::Result<SnapshotCache> cache_from_json(std::string_view text);

/// Runs the mode; exit code 1 when neither reading has a window value.
int run_dual_once();

}  // namespace dual_once
