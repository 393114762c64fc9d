#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace secure_random {

bool fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Requests above 256 bytes may return short or be interrupted by a
    // signal; keep asking for the rest.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Source system_source() {
  return [](std::span<std::uint8_t> out) { return fill(out); };
}

}  // namespace secure_random
