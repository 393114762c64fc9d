// Volken Installer: one borderless window around the page in its bundle.

#include <unistd.h>

#include <QApplication>
#include <cstdlib>

#include "AppDelegate.h"

int main(int argc, char** argv) {
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Volken Installer"));

  auto* delegate = new AppDelegate();
  app.setQuitOnLastWindowClosed(delegate->applicationShouldTerminateAfterLastWindowClosed());
  delegate->applicationDidFinishLaunching();
  const int rc = app.exec();
  // Quitting does not wait for a running install: its thread still uses Qt,
  // so leave without tearing Qt down under it.
  const bool busy = delegate->installRunning();
  delete delegate;
  if (busy) std::_Exit(rc);
  return rc;
}
