/*
 * Reads a scale factor in (0, 1] from the named environment variable; an absent, empty, partly
 * numeric, non-finite or out-of-range value gives 1.0.
 */
#include "platform/time_scale.h"

#include <cmath>
#include <cstdlib>

namespace time_scale {

double from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (end == v || *end != '\0' || !std::isfinite(d) || !(d > 0.0) || d > 1.0) return 1.0;
  return d;
}

}  // namespace time_scale
