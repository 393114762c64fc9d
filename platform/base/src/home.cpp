#include "platform/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace home {

std::optional<std::filesystem::path> folder() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // ERANGE: the entry does not fit; grow the buffer up to a sane bound.
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace home
