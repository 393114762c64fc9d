#pragma once
// One provider's usage reading as the engine keeps and passes it.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_strict.h"

namespace usage {

/// Which path produced a reading. Written in JSON as "Oauth", "Web", "Codex".
enum class Source { Oauth, Web, Codex };

const char* source_name(Source s);

/// A plain value: every field optional. Percents are in percent (100.0 = all
/// used) and not clamped; reset times are kept in the form the source gave
/// them (ISO 8601 text or a decimal count of Unix seconds).
struct UsageSnapshot {
  std::optional<Source> source;
  std::optional<double> five_hour_percent;
  std::optional<std::string> five_hour_resets_at;
  std::optional<double> seven_day_percent;
  std::optional<std::string> seven_day_resets_at;
  std::optional<double> seven_day_opus_percent;
  std::optional<std::string> seven_day_opus_resets_at;
  std::optional<double> seven_day_sonnet_percent;
  std::optional<std::string> seven_day_sonnet_resets_at;
  std::optional<double> seven_day_code_percent;
  std::optional<std::string> seven_day_code_resets_at;
  std::optional<std::string> status;
  std::optional<bool> extra_enabled;
  std::optional<double> extra_percent;
  std::optional<std::string> extra_balance;
  std::optional<std::string> extra_spent;

  bool operator==(const UsageSnapshot&) const = default;

  /// The empty snapshot: every field absent, source included.
  static UsageSnapshot empty() { return {}; }
  /// True when at least one of the ten window fields (the five window
  /// percents and their reset texts) is present.
  bool has_data() const;
};

/// The JSON object with all 16 keys in field order; absent fields and
/// non-finite percents are null.
nlohmann::ordered_json to_json_value(const UsageSnapshot& s);
/// The same, as compact text (no whitespace).
std::string to_json(const UsageSnapshot& s);

/// Reads a snapshot from an object (unknown keys skipped, duplicates
/// rejected) or an array of exactly 16 elements.
json_strict::Result<UsageSnapshot> from_value(const json_strict::Value& v);
json_strict::Result<UsageSnapshot> from_json(std::string_view text);

}  // namespace usage
