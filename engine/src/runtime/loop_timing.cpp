/*
 * Scales the named waits by a factor that is read from the environment once and then cached.
 */
#include "runtime/loop_timing.h"

#include <string>

#include "base/clock.h"

namespace loop_timing {

double scale() {
  static const double s = time_scale_from_env("VOLKEN_LOOP_TIME_SCALE");
  return s;
}

milliseconds scaled(milliseconds d) { return scaled(d, scale()); }

milliseconds scaled(milliseconds d, double factor) {
  // Truncates toward zero: 0.6 ms becomes 0, which is then raised to 1.
  auto ms = static_cast<long long>(static_cast<double>(d.count()) * factor);
  return milliseconds(ms < 1 ? 1 : ms);
}

}  // namespace loop_timing
