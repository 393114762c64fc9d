// The menu-bar app VOLKEN: crash log, standard error into app-stderr.log,
// then the application with its delegate. No window and no main menu: all
// the user sees is the status item and its menu.

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include "AppDelegate.h"
#include "CrashLog.h"
#include "Paths.h"

namespace {

// Standard error appended to app-stderr.log. The folder is not created
// here: on a first launch the engine start creates it, and the redirection
// works from the next launch on.
void redirectStandardError() {
  const QByteArray path = QFile::encodeName(Paths::logFile(QStringLiteral("app-stderr.log")));
  int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// SIGTERM and SIGINT (the installer stops a running app with pkill) end the
// app the ordinary way, so that the engine is stopped too. They are blocked
// before any thread starts, so every thread inherits the mask, and read
// through a signalfd on the event loop.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

bool blockTermination() {
  sigset_t set = terminationSignals();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void quitOnTermination(QApplication& app) {
  sigset_t set = terminationSignals();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == sizeof info) {
    }
    QCoreApplication::quit();
  });
}

}  // namespace

int main(int argc, char** argv) {
  CrashLog::install(Paths::logFile(QStringLiteral("app-crash.log")).toStdString());
  redirectStandardError();
  const bool blocked = blockTermination();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("VOLKEN"));
  QApplication::setQuitOnLastWindowClosed(false);
  if (blocked) quitOnTermination(app);

  AppDelegate delegate;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&] { delegate.applicationWillTerminate(); });
  const QStringList arguments = app.arguments();
  QTimer::singleShot(0, &delegate, [&] { delegate.applicationDidFinishLaunching(arguments); });
  return app.exec();
}
