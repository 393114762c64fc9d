#pragma once
// Writing a whole buffer to a file descriptor: write(2) may take only part
// of it or be interrupted by a signal, so every writer goes through this one
// loop instead of its own.

#include <string_view>

namespace fd_io {

/// Writes all of `data`, retrying after EINTR and short writes. Returns 0, or
/// the errno of the write that failed.
int write_all(int fd, std::string_view data);

}  // namespace fd_io
