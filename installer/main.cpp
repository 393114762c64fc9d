// Volken Installer: one borderless window around the page in its bundle.

#include <QApplication>
#include <cstdlib>

#include "AppDelegate.h"
#include "WebEngineSetup.h"

int main(int argc, char** argv) {
  prepareWebEngine();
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
