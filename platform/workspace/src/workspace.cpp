/*
 * Starts programs detached from this process. open_bundle checks that its bundle path names an
 * executable regular file, and open passes its target to xdg-open. Both build an argument vector
 * and hand it to spawn_detached. That function double-forks so the program is never our child or
 * our zombie, and learns whether the exec worked through a close-on-exec pipe.
 */
#include "platform/workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/fd_io.h"

namespace workspace {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string bundle_executable(const std::string& bundle_path) {
  std::filesystem::path p(bundle_path);
  if (!p.has_filename()) p = p.parent_path();  // trailing "/"
  std::string name = p.filename().string();
  const std::string suffix = ".app";
  // The name must be longer than ".app", so "/A/.app" gives an empty result.
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  return (p / "Contents" / "MacOS" / name.substr(0, name.size() - suffix.size())).string();
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program given"));

  std::vector<char*> cargv;
  // execvp takes non-const pointers but never changes the strings.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it (O_CLOEXEC) and the parent reads end of file.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(errno_text(err));
  }
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)fd_io::write_all(fds[1], std::string_view(reinterpret_cast<const char*>(&err), sizeof err));
      ::_exit(1);
    }
    // The middle child exits at once, so the parent's waitpid returns quickly and the grandchild
    // passes to the system's reaper.
    if (grandchild > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") != 0) {
      // The working folder is a courtesy; start anyway.
    }
    ::execvp(cargv[0], cargv.data());
    // Reached only when execvp failed; errno is sent as the raw bytes of an int.
    int err = errno;
    (void)fd_io::write_all(fds[1], std::string_view(reinterpret_cast<const char*>(&err), sizeof err));
    ::_exit(127);
  }

  ::close(fds[1]);
  int status = 0;
  // Reaps the middle child. The read below then waits until the grandchild execs or exits, since
  // only that closes its copy of the write end.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  // A full int is the errno of a failed second fork or exec, such as ENOENT when xdg-open is not
  // on PATH. End of file means the exec succeeded.
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, std::string> open_bundle(const std::string& bundle_path,
                                             const std::vector<std::string>& args) {
  std::string exe = bundle_executable(bundle_path);
  if (exe.empty()) return std::unexpected("not an application bundle: " + bundle_path);
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(exe.c_str(), X_OK) != 0)
    return std::unexpected("no executable at " + exe);
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_detached(argv);
}

std::expected<void, std::string> open(const std::string& address_or_folder) {
  if (address_or_folder.empty()) return std::unexpected(std::string("nothing to open"));
  // An argument that starts with "-" would be read as an option by the opener.
  std::string target = address_or_folder;
  // The target becomes a relative path, so "-n" is passed as "./-n".
  if (target[0] == '-') target = "./" + target;
  return spawn_detached({"xdg-open", target});
}

}  // namespace workspace
