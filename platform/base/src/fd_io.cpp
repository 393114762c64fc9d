/*
 * Writes a whole buffer to a file descriptor, repeating after partial writes and EINTR; returns 0
 * on success or the failing errno.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace fd_io {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(k));
  }
  return 0;
}

}  // namespace fd_io
