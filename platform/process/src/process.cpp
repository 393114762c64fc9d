#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/cancel.h"

extern char** environ;

namespace proc {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writing to a pipe whose reader has gone raises SIGPIPE; keep it pending
// for this thread only and drop it afterwards, so that a tool that ignores
// its input cannot end the engine.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

}  // namespace

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string Output::status_text() const {
  if (timed_out) return "timed out";
  if (cancelled) return "cancelled";
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  if (signal) return fmt::format("signal: {}", *signal);
  return "exit status: unknown";
}

bool name_running(const std::string& name) {
  // Any output at all is the answer; a flood is cut at the cap.
  constexpr std::size_t kEnough = 4096;
  auto out = run({"pgrep", "-i", name}, {}, kEnough);
  return out && !out->timed_out && !out->cancelled && (out->out_overflow || !out->out.empty());
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
    std::string cand = dir + "/" + name;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<Output, std::string> run(const std::vector<std::string>& argv, const std::string& stdin_data,
                                       std::size_t max_out, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + deadline;
  if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd in_r{in[0]}, in_w{in[1]};
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd out_r{out[0]}, out_w{out[1]};
  if (pipe2(err, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd err_r{err[0]}, err_w{err[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // A group of its own (its id is the tool's pid), so that the tool's
  // children can be killed with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // The tool is not reaped before the end of the run: while it is a zombie
  // its pid, and so the group's id, cannot be taken by another process.
  auto kill_group = [pid] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // also when the tool left the group
  };

  Output result;
  size_t written = 0;
  if (stdin_data.empty()) in_w.reset();
  else fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  SigpipeGuard guard;
  char buf[16384];
  bool ended = false;  // the tool itself has ended (not yet reaped)
  for (;;) {
    if (!ended) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        ended = true;
        // Whatever of its group still runs (a child holding the output
        // open) goes with it; what is left in the pipes is still read.
        kill_group();
      }
    }
    if (ended && out_r.fd < 0 && err_r.fd < 0) break;
    if (cancel::requested()) {
      result.cancelled = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), cancel::kPoll.count()));
    pollfd fds[3];
    int n = 0, oi = -1, ei = -1, ii = -1;
    if (out_r.fd >= 0) { oi = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { ei = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { ii = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
    // With its output closed, the tool's end is looked for every few ms.
    int ready = ::poll(fds, n, n > 0 ? wait_ms : std::min(wait_ms, 5));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (oi >= 0 && fds[oi].revents) {
      ssize_t k = ::read(out_r.fd, buf, sizeof buf);
      if (k > 0 && result.out.size() + static_cast<size_t>(k) > max_out) {
        // More than the caller takes: nothing of it is kept, and the tool
        // is not waited for.
        result.out_overflow = true;
        result.out.clear();
        break;
      }
      if (k > 0) result.out.append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EINTR) out_r.reset();
    }
    if (ei >= 0 && fds[ei].revents) {
      ssize_t k = ::read(err_r.fd, buf, sizeof buf);
      if (k > 0) result.err.append(buf, std::min(static_cast<size_t>(k), kMaxErr - std::min(kMaxErr, result.err.size())));
      else if (k == 0 || errno != EINTR) err_r.reset();
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = ::write(in_w.fd, stdin_data.data() + written, stdin_data.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_data.size()) in_w.reset();
    }
  }
  in_w.reset();
  // Nothing of the group outlives the run; SIGKILL ends the tool (stopped
  // or not) at once, so the reaping below does not wait.
  kill_group();
  int status = 0;
  bool reaped = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) reaped = true;
    if (r == pid || (r < 0 && errno != EINTR)) break;
  }
  // A tool cut short has no end to tell; one whose end could not be learnt
  // is no success either.
  if (!result.timed_out && !result.cancelled && !result.out_overflow && reaped) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  } else if (reaped && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace proc
