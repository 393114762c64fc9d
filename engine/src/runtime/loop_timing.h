#pragma once
// The engine runtime's long waits. Each is a named constant; tests shorten
// them all at once by setting VOLKEN_LOOP_TIME_SCALE (a factor in (0, 1],
// for example 0.01) in the engine's environment. The texts the engine
// prints keep naming the nominal values.

#include <chrono>

namespace loop_timing {

using std::chrono::milliseconds;

inline constexpr milliseconds kTick{60000};             // one poll pass per tick
inline constexpr milliseconds kWaitStep{5000};          // longest single wait between ticks
inline constexpr milliseconds kClaudeSpacing{120000};   // after a Claude reading with a source
inline constexpr milliseconds kRateLimitPause{180000};  // after a Claude rate-limit answer
inline constexpr milliseconds kBackoffStart{1000};      // both polls failed, nothing stored
inline constexpr milliseconds kBackoffMax{60000};
inline constexpr milliseconds kScanReadWait{1000};      // between Wi-Fi scan reads
inline constexpr int kScanReadAttempts = 8;

/// The factor from VOLKEN_LOOP_TIME_SCALE, 1 when unset or not in (0, 1].
double scale();
/// `d` times the scale, at least 1 ms.
milliseconds scaled(milliseconds d);
/// `d` times `factor`, at least 1 ms.
milliseconds scaled(milliseconds d, double factor);

}  // namespace loop_timing
