#pragma once
// Text renderings for people: the one-line summary of each payload (standard
// error) and the multi-line report of one reading (the one-shot modes).

#include <cstdint>
#include <string>
#include <string_view>

#include "link/payload.h"
#include "sources/usage.h"

namespace display {

/// Host of the Claude web application, as the texts name it.
inline constexpr const char* kClaudeWebHost = "claude.ai";

/// "0m", "{m}m" below an hour, "{h}h" below a day, "{d}d": the largest unit
/// only, rounded down.
std::string fmt_minutes(std::uint64_t minutes);
/// "LABEL=--" when not ok, else "LABEL=S%/SR|W%/WR(status)".
std::string provider_segment(std::string_view label, bool ok, std::uint32_t session_percent,
                             std::uint64_t session_reset_minutes, std::uint32_t weekly_percent,
                             std::uint64_t weekly_reset_minutes, std::string_view status);
/// "HH:MM:SSZ ANTH=...  CODEX=...\n" at `unix_seconds` (UTC time of day).
std::string render_compact_line(const payload::DevicePayload& p, std::int64_t unix_seconds);
/// The same at the system clock's time.
std::string render_compact_line(const payload::DevicePayload& p);
/// The report of one reading, each line ending with a line feed.
std::string render(const usage::UsageSnapshot& s);

}  // namespace display
