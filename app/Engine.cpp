/*
 * Supervises the helper process. `launch` starts it with posix_spawn, and `watch` follows each
 * child's exit through a pidfd on a QSocketNotifier or, without pidfds, through a 50 ms timer that
 * calls waitpid. children_ keeps watchers for every started pid until its exit is reaped, while
 * process_ names only the held one. relaunchGeneration_ voids pending relaunch steps: each
 * schedule or cancel raises it, and a step launches only when its captured value still matches and
 * stopping_ is clear.
 */
#include "Engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Bundle.h"
#include "Paths.h"
#include "SystemLog.h"
#include "UpdateClock.h"

extern char** environ;

namespace {

// Uses the raw syscall. Where the header has no number for it, the call fails with ENOSYS, and
// `watch` falls back to polling, just as it does when the kernel refuses.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Requires a regular file with execute permission; stat follows links, so a link to such a file
// passes.
bool isExecutableFile(const QString& path) {
  struct stat st{};
  const QByteArray p = QFile::encodeName(path);
  return ::stat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.constData(), X_OK) == 0;
}

}  // namespace

Engine::Engine(QString bundle, QObject* parent, UpdateClock* clock)
    : QObject(parent),
      bundle_(std::move(bundle)),
      // The wall clock's steps are precise timers: a coarse one may fire up
      // to 5 % early.
      ownClock_(clock == nullptr ? std::make_unique<SystemUpdateClock>() : nullptr),
      clock_(clock == nullptr ? ownClock_.get() : clock) {}

// The children's exits are neither signalled nor reaped here. Deleting the watchers removes them
// from this QObject's children, so the base destructor does not delete them a second time.
Engine::~Engine() {
  // The engine is not ended here: it ends itself once its parent is gone.
  for (auto& [pid, child] : children_) {
    delete child.notifier;
    delete child.poller;
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
}

QString Engine::helperPath() const {
  const QString bundle = bundle_.isEmpty() ? Paths::runningBundle() : bundle_;
  return Bundle::helpersFolder(bundle) + QStringLiteral("/zentrakeep");
}

QString Engine::logPath() const { return Paths::logFile(QStringLiteral("zentrakeep.log")); }

void Engine::start() {
  stopping_ = false;
  cancelRelaunch();
  launch();
}

// For example, a relaunch scheduled as generation 5 does nothing if stop raises the counter to 6
// before the 3 s step fires.
void Engine::scheduleRelaunch() {
  const quint64 generation = ++relaunchGeneration_;
  clock_->after(std::chrono::duration<double>(kRelaunchDelay).count(), this, [this, generation] {
    if (generation == relaunchGeneration_ && !stopping_) launch();
  });
}

void Engine::cancelRelaunch() { ++relaunchGeneration_; }

void Engine::stop() {
  stopping_ = true;
  cancelRelaunch();
  if (process_ && processRunning_) {
    // Through the pidfd when there is one: a pid is only safe to signal while
    // the child has not been reaped.
    auto it = children_.find(*process_);
    bool sent = false;
#ifdef SYS_pidfd_send_signal
    if (it != children_.end() && it->second.pidfd >= 0)
      sent = ::syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGTERM, nullptr, 0) == 0;
#endif
    if (!sent) ::kill(*process_, SIGTERM);
  }
  // process_ is cleared before the child has exited, so its later exit does not match process_ and
  // schedules no relaunch. The child stays in children_ until it is reaped.
  process_.reset();
  processRunning_ = false;
}

void Engine::launch() {
  const QString exe = helperPath();
  // A missing helper is only logged: nothing is held and no retry is scheduled.
  if (!isExecutableFile(exe)) {
    SystemLog::write(QStringLiteral("engine helper missing at %1").arg(exe));
    return;
  }

  const QString log = logPath();
  QDir().mkpath(QFileInfo(log).absolutePath());
  const QByteArray logName = QFile::encodeName(log);
  // Opened once for appending: both streams of the child share this handle.
  int logFd = ::open(logName.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

  // The app's environment with HOME replaced.
  const std::string home = "HOME=" + Paths::home().toStdString();
  // envp points into these strings, so envStore must stay alive until posix_spawn returns.
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) envStore.emplace_back(*e);
  envStore.push_back(home);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exePath = QFile::encodeName(exe).toStdString();
  std::string mode = "oauth";
  char* argv[] = {exePath.data(), mode.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (logFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with an empty signal mask and default handling for these signals, so signals
  // the app ignores or blocks do not carry over.
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exePath.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy is closed whether or not the spawn succeeded; the child holds its own
  // duplicates.
  if (logFd >= 0) ::close(logFd);

  if (rc != 0) {
    SystemLog::write(QStringLiteral("failed to start engine: %1").arg(QString::fromLocal8Bit(std::strerror(rc))));
    return;
  }
  process_ = pid;
  processRunning_ = true;
  watch(pid);
  SystemLog::write(QStringLiteral("engine started (pid %1)").arg(pid));
  emit launched(pid);
}

void Engine::watch(pid_t pid) {
  Child child;
  child.pidfd = openPidfd(pid);
  if (child.pidfd >= 0) {
    ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    child.notifier = new QSocketNotifier(child.pidfd, QSocketNotifier::Read, this);
    connect(child.notifier, &QSocketNotifier::activated, this, [this, pid] { onChildEvent(pid); });
  } else {
    child.poller = new QTimer(this);
    child.poller->setInterval(50);
    connect(child.poller, &QTimer::timeout, this, [this, pid] { onChildEvent(pid); });
    child.poller->start();
  }
  children_[pid] = child;
}

void Engine::onChildEvent(pid_t pid) {
  int status = 0;
  pid_t r;
  // The call is retried when interrupted; 0 means the child still runs. Any other error, such as
  // the child already being reaped, is treated as an exit.
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;  // still running
  forget(pid);

  bool relaunch = false;
  // Only the exit of the held process counts as unrequested and schedules a relaunch.
  if (process_ == pid) {
    processRunning_ = false;
    if (!stopping_) {
      scheduleRelaunch();
      relaunch = true;
    }
  }
  emit exited(pid, relaunch);
}

void Engine::forget(pid_t pid) {
  auto it = children_.find(pid);
  if (it == children_.end()) return;
  if (it->second.notifier) {
    it->second.notifier->setEnabled(false);
    // deleteLater is used because this can run from the notifier's or timer's own signal.
    it->second.notifier->deleteLater();
  }
  if (it->second.poller) {
    it->second.poller->stop();
    it->second.poller->deleteLater();
  }
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  children_.erase(it);
}
