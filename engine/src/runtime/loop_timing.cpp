#include "runtime/loop_timing.h"

#include <cstdlib>
#include <string>

namespace loop_timing {

double scale() {
  static const double s = [] {
    const char* v = std::getenv("VOLKEN_LOOP_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(d > 0.0) || d > 1.0) return 1.0;
    return d;
  }();
  return s;
}

milliseconds scaled(milliseconds d) { return scaled(d, scale()); }

milliseconds scaled(milliseconds d, double factor) {
  auto ms = static_cast<long long>(static_cast<double>(d.count()) * factor);
  return milliseconds(ms < 1 ? 1 : ms);
}

}  // namespace loop_timing
