/*
 * Cleans up a new Claude reading against the stored one: normalize_anthropic_snapshot undoes a
 * weekly spike and a small session dip, then merge_anthropic_snapshot fills the per-model weekly
 * fields the new reading lacks. Reset times are compared through parse_reset_unix, which takes
 * whole seconds or ISO 8601.
 */
#include "runtime/merge.h"

#include <string>

#include "base/digits.h"
#include "base/iso8601.h"

namespace merge {
namespace {

bool same_reset(const std::string& a, const std::string& b) {
  auto ta = parse_reset_unix(a);
  auto tb = parse_reset_unix(b);
  // Two reset times that both parse count as the same when at most kSameResetSeconds apart;
  // otherwise only an exact text match counts.
  if (ta && tb) {
    // |a - b| without overflow: compare in the unsigned domain.
    std::uint64_t diff = *ta >= *tb ? static_cast<std::uint64_t>(*ta) - static_cast<std::uint64_t>(*tb)
                                    : static_cast<std::uint64_t>(*tb) - static_cast<std::uint64_t>(*ta);
    return diff <= static_cast<std::uint64_t>(kSameResetSeconds);
  }
  return a == b;
}

}  // namespace

std::optional<std::int64_t> parse_reset_unix(std::string_view text) {
  if (auto v = digits::signed_integer(text)) return v;
  // The date-time form is read untrimmed: blanks around it do not parse.
  return iso8601::parse_unix_seconds(text);
}

usage::UsageSnapshot normalize_anthropic_snapshot(const usage::UsageSnapshot& previous, usage::UsageSnapshot next) {
  // Rule A: weekly spike with an empty session and no status.
  if (!next.status && next.seven_day_percent && *next.seven_day_percent >= kSpikeWeeklyPercent &&
      (!next.five_hour_percent || *next.five_hour_percent <= kSpikeSessionPercent)) {
    double p = previous.seven_day_percent.value_or(0.0);
    // The spike is replaced by the previous weekly value when that is at most
    // kSpikeSessionPercent, else by 0; the previous reset time and status are carried over.
    next.seven_day_percent = p <= kSpikeSessionPercent ? p : 0.0;
    if (previous.seven_day_resets_at) next.seven_day_resets_at = previous.seven_day_resets_at;
    next.status = previous.status;
  }
  // Rule B: small session dip with the same reset time.
  if (previous.five_hour_percent && next.five_hour_percent && *next.five_hour_percent < *previous.five_hour_percent &&
      *previous.five_hour_percent - *next.five_hour_percent <= kDipPercent && previous.five_hour_resets_at &&
      next.five_hour_resets_at && same_reset(*previous.five_hour_resets_at, *next.five_hour_resets_at)) {
    // Example: a drop from 40 to 38 under the same reset keeps 40 whenever kDipPercent is at least
    // 2.
    next.five_hour_percent = previous.five_hour_percent;
  }
  return next;
}

usage::UsageSnapshot merge_anthropic_snapshot(const usage::UsageSnapshot& previous, usage::UsageSnapshot next) {
  // A reading with neither a source nor data wipes the stored one instead of keeping its old
  // values.
  if (!next.source && !next.has_data()) return usage::UsageSnapshot::empty();
  // Only the per-model weekly fields fall back to the previous reading; the five-hour and
  // seven-day fields stay as normalized.
  if (!next.seven_day_opus_percent) next.seven_day_opus_percent = previous.seven_day_opus_percent;
  if (!next.seven_day_opus_resets_at) next.seven_day_opus_resets_at = previous.seven_day_opus_resets_at;
  if (!next.seven_day_sonnet_percent) next.seven_day_sonnet_percent = previous.seven_day_sonnet_percent;
  if (!next.seven_day_sonnet_resets_at) next.seven_day_sonnet_resets_at = previous.seven_day_sonnet_resets_at;
  if (!next.seven_day_code_percent) next.seven_day_code_percent = previous.seven_day_code_percent;
  if (!next.seven_day_code_resets_at) next.seven_day_code_resets_at = previous.seven_day_code_resets_at;
  return next;
}

}  // namespace merge
