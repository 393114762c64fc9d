#pragma once
// The unit's payload: the pair of readings (Claude, Codex) turned into the
// fixed 29-key record the unit displays, with whole percents, minutes to
// reset and short texts. Pure functions; nothing here fails.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sources/usage.h"

namespace payload {

/// Longest status text the unit shows, and longest extra-usage text, in bytes.
inline constexpr std::size_t kStatusMaxBytes = 15;
inline constexpr std::size_t kExtraTextMaxBytes = 23;

/// Members in wire order (the order is part of the format). The keys are the
/// unit's own short names; what each one carries:
///
///   key    type  meaning
///   s      u32   Claude five-hour (session) window, whole percent 0-100
///   sr     u64   minutes until the Claude session window resets
///   w      u32   Claude seven-day (weekly) window, whole percent 0-100
///   wr     u64   minutes until the Claude weekly window resets
///   st     text  Claude status word (at most 15 bytes), "unknown" when none
///   ok     bool  the Claude reading carries data (a source and a window)
///   op     u32   weekly Opus window percent: always 0
///   opr    u64   its reset minutes: always 0
///   opok   bool  always false
///   son    u32   weekly Sonnet window percent: always 0
///   sonr   u64   always 0
///   sonok  bool  always false
///   cd     u32   weekly code window percent: always 0
///   cdr    u64   always 0
///   cdok   bool  always false
///   x      u32   Claude extra-usage percent 0-100
///   xb     text  Claude extra-usage balance (at most 23 bytes), "" when none
///   xs     text  Claude extra-usage spent (at most 23 bytes), "" when none
///   xon    bool  Claude extra usage is enabled
///   cs     u32   Codex session window percent
///   csr    u64   minutes until the Codex session window resets
///   cw     u32   Codex weekly window percent
///   cwr    u64   minutes until the Codex weekly window resets
///   cst    text  Codex status word (at most 15 bytes), "unknown" when none
///   cok    bool  the Codex reading carries data
///   cx     u32   Codex extra-usage percent
///   cxb    text  Codex extra-usage balance (at most 23 bytes)
///   cxs    text  Codex extra-usage spent (at most 23 bytes)
///   cxon   bool  Codex extra usage is enabled
///
/// The per-model members (op … cdok) stay on the wire with their zero values:
/// the unit and the app expect all 29 keys.
struct DevicePayload {
  std::uint32_t s = 0;
  std::uint64_t sr = 0;
  std::uint32_t w = 0;
  std::uint64_t wr = 0;
  std::string st;
  bool ok = false;
  std::uint32_t op = 0;
  std::uint64_t opr = 0;
  bool opok = false;
  std::uint32_t son = 0;
  std::uint64_t sonr = 0;
  bool sonok = false;
  std::uint32_t cd = 0;
  std::uint64_t cdr = 0;
  bool cdok = false;
  std::uint32_t x = 0;
  std::string xb;
  std::string xs;
  bool xon = false;
  std::uint32_t cs = 0;
  std::uint64_t csr = 0;
  std::uint32_t cw = 0;
  std::uint64_t cwr = 0;
  std::string cst;
  bool cok = false;
  std::uint32_t cx = 0;
  std::string cxb;
  std::string cxs;
  bool cxon = false;

  bool operator==(const DevicePayload&) const = default;
};

/// One provider's windows.
struct DevicePayloadQuad {
  std::uint32_t session_percent = 0;
  std::uint64_t session_reset_minutes = 0;
  std::uint32_t weekly_percent = 0;
  std::uint64_t weekly_reset_minutes = 0;
  std::string status;
  bool ok = false;
};

/// One provider's extra usage.
struct DevicePayloadExtra {
  std::uint32_t percent = 0;
  std::string balance;
  std::string spent;
  bool enabled = false;
};

/// `now` is Unix seconds; one reading of the clock serves all reset fields.
DevicePayload from_dual_snapshot(const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex,
                                 std::int64_t now);
DevicePayloadQuad snapshot_to_quad(const usage::UsageSnapshot& s, std::int64_t now);
DevicePayloadExtra snapshot_to_extra(const usage::UsageSnapshot& s);

/// Whole percent 0-100: absent, NaN or negative -> 0, above 100 -> 100,
/// otherwise rounded half away from zero.
std::uint32_t percent_to_u32(std::optional<double> p);
/// Minutes until `text` (Unix seconds as a decimal integer, or an ISO 8601
/// date-time with offset), from `now`, rounded down; 0 when it is past.
/// Nothing when the text is blank or unreadable.
std::optional<std::uint64_t> resets_at_to_minutes(std::string_view text, std::int64_t now);

/// The record as an ordered JSON object (the pretty form's source).
nlohmann::ordered_json to_json_value(const DevicePayload& p);
/// The compact JSON form, no whitespace, no trailing line feed.
std::string to_bytes(const DevicePayload& p);

}  // namespace payload
