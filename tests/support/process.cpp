/*
 * Starts child processes with posix_spawn, giving each this process's current environment plus the
 * RunOptions changes and resolving a bare program name against the child's own PATH. run() pipes
 * all three standard streams, feeding stdin and draining stdout and stderr in one poll loop until
 * both outputs close or the deadline passes, then reaps the child. Background keeps only a stdout
 * pipe, which read_line splits into lines, and records in reaped_ and status_ whether waitpid has
 * collected the child, so wait, running, signal and the destructor never reap it twice. FakeServer
 * is a Background whose first output line gives its port.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// Read at every spawn, so variables that TestHome::apply put into this process reach each child
// started afterwards.
extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Merges environ into a sorted map, then applies opts.env: a value overrides and nullopt erases.
// Example: environ PATH=/bin and DISPLAY=:0 with opts.env {PATH: "/x", DISPLAY: nullopt} gives
// just PATH=/x. Entries without '=' are dropped.
std::vector<std::string> build_env(const RunOptions& opts) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) vars[k] = *v; else vars.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into v's strings, so v must stay alive and unresized while the result is
// used; the trailing nullptr ends the list as exec expects.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid;
  int in_fd, out_fd, err_fd;
};

// All pipes are O_CLOEXEC so no parent end leaks into the child; the dup2 onto 0, 1 and 2 yields
// copies without that flag. Unpiped stdin is /dev/null; stderr is inherited when neither piped nor
// redirected to stderr_path.
Spawned spawn(const std::vector<std::string>& argv_in, const RunOptions& opts, bool pipe_stdin, bool pipe_stderr,
              const std::optional<std::string>& stderr_path) {
  int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
  if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe_stderr && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (pipe_stderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else if (stderr_path) posix_spawn_file_actions_addopen(&fa, 2, stderr_path->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  // The child starts with no blocked signals and default handling of SIGPIPE, SIGINT and SIGTERM,
  // whatever this process blocks or ignores, so the SIGTERM sent by Background does end it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envv = build_env(opts);
  auto cargv = c_array(argv);
  auto cenv = c_array(envv);
  pid_t pid;
  int rc;
  if (argv[0].find('/') == std::string::npos) {
    // Search the child's PATH, not ours.
    std::string path;
    for (auto& kv : envv)
      if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
    std::string found = argv[0];
    size_t start = 0;
    // The <= also tries the empty piece after a trailing ':'; an empty piece yields "/" + name.
    // Example: PATH "/a:" and "sh" tries /a/sh, then /sh. With no match the bare name stays, which
    // posix_spawn takes as a path.
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string cand = path.substr(start, end - start) + "/" + argv[0];
      if (access(cand.c_str(), X_OK) == 0) { found = cand; break; }
      start = end + 1;
    }
    rc = posix_spawn(&pid, found.c_str(), &fa, &attr, cargv.data(), cenv.data());
  } else {
    rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Closing the child's write end of stdout here is what lets reads in the parent reach end of
  // file once the child closes its copy.
  if (pipe_stdin) close(in[0]);
  close(out[1]);
  if (pipe_stderr) close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  // The parent's ends of the pipes, -1 for streams that were not piped.
  return {pid, pipe_stdin ? in[1] : -1, out[0], pipe_stderr ? err[0] : -1};
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Spawned s = spawn(argv, opts, true, true, std::nullopt);
  RunResult r;
  size_t written = 0;
  // Empty input closes the write end at once so the child sees end of input; otherwise
  // non-blocking, so a write takes what fits in the pipe instead of stalling the loop.
  if (opts.stdin_data.empty()) { close(s.in_fd); s.in_fd = -1; }
  else fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + opts.timeout;
  char buf[65536];
  // Ends when both output pipes reach end of file, not when the child exits; a descendant that
  // keeps them open keeps this running until the time-out.
  while (s.out_fd >= 0 || s.err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (s.out_fd >= 0) { out_i = n; fds[n++] = {s.out_fd, POLLIN, 0}; }
    if (s.err_fd >= 0) { err_i = n; fds[n++] = {s.err_fd, POLLIN, 0}; }
    if (s.in_fd >= 0) { in_i = n; fds[n++] = {s.in_fd, POLLOUT, 0}; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // On the deadline the child is killed and the loop left; waitpid below still reaps it.
    if (left <= 0) { r.timed_out = true; kill(s.pid, SIGKILL); break; }
    int pr = poll(fds, n, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    // Any event, POLLHUP included, leads to a read; 0 (end of file) or an error closes that
    // stream.
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t k = read(s.out_fd, buf, sizeof buf);
      if (k > 0) r.out.append(buf, k); else { close(s.out_fd); s.out_fd = -1; }
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t k = read(s.err_fd, buf, sizeof buf);
      if (k > 0) r.err.append(buf, k); else { close(s.err_fd); s.err_fd = -1; }
    }
    if (in_i >= 0 && fds[in_i].revents) {
      // Sends the unwritten tail; partial writes advance `written`, and the pipe is closed on
      // error or once all is sent.
      ssize_t k = write(s.in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
      if (k > 0) written += k;
      if (k < 0 || written == opts.stdin_data.size()) { close(s.in_fd); s.in_fd = -1; }
    }
  }
  for (int fd : {s.in_fd, s.out_fd, s.err_fd}) if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {}
  // exit_code stays -1 after a time-out or a signal.
  if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// No stdin or stderr pipe: the child reads /dev/null and its stderr goes to ours or to
// stderr_path.
Background::Background(const std::vector<std::string>& argv, const RunOptions& opts,
                       const std::optional<std::string>& stderr_path) {
  Spawned s = spawn(argv, opts, false, false, stderr_path);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
}

Background::~Background() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGTERM);
    // wait() also returns -1 for a child that died by signal; the reaped_ check keeps SIGKILL for
    // a real time-out.
    if (wait(std::chrono::milliseconds(2000)) == -1 && !reaped_) {
      kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(2000));
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

// Lines already in buffer_ are returned before reading more, since one read may bring several. A
// final piece without a line feed stays in buffer_ and is never returned.
std::optional<std::string> Background::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return std::nullopt;
    char buf[4096];
    ssize_t k = read(out_fd_, buf, sizeof buf);
    // End of output closes the pipe; the loop then returns a buffered line or nothing.
    if (k <= 0) { close(out_fd_); out_fd_ = -1; continue; }
    buffer_.append(buf, k);
  }
}

void Background::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// Polls with WNOHANG every 10 ms so the time-out can apply; a time-out of 0 still makes one
// attempt.
int Background::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) { reaped_ = true; break; }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// A child found exited is reaped here, its status kept in status_ for a later wait().
bool Background::running() {
  if (reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

FakeServer::FakeServer(const std::string& script, const std::vector<std::string>& args)
    : proc_([&] {
        std::vector<std::string> argv{"python3", "-u", std::string(VOLKEN_FAKES_DIR) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {
  auto line = proc_.read_line(std::chrono::milliseconds(15000));
  if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("fake " + script + " did not start");
  port_ = std::stoi(line->substr(5));
  url_ = "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
