#include "base/clock.h"

#include <cmath>
#include <cstdlib>

#include <chrono>

long long unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<long long>(secs);
}

double time_scale_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (end == v || *end != '\0' || !std::isfinite(d) || !(d > 0.0) || d > 1.0) return 1.0;
  return d;
}
