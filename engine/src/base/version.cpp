#include "base/version.h"

namespace engine {
// The engine helper keeps a version of its own, apart from the app bundle's:
// status.json and the loop's start line report it.
const char* version() { return "0.4.3"; }
}  // namespace engine
