/*
 * Reports this process's current parent pid, from getppid, as unsigned.
 */
#include "platform/parent_watch.h"

#include <unistd.h>

namespace proc {

std::uint32_t current_parent() { return static_cast<std::uint32_t>(::getppid()); }

}  // namespace proc
