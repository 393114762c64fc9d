/*
 * Reads the wall clock as whole Unix seconds, clamped at zero, and hands the test time-scale
 * lookup to time_scale.
 */
#include "base/clock.h"

#include <chrono>

#include "platform/time_scale.h"

long long unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<long long>(secs);
}

double time_scale_from_env(const char* name) { return time_scale::from_env(name); }
