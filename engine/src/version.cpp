/*
 * Returns the app version from settings, read once then kept.
 */
#include "version.h"

#include <string>

#include "platform/settings.h"

namespace engine {
const char* version() {
  static const std::string v = settings::app_version();
  return v.c_str();
}
}  // namespace engine
