/*
 * Sets environment variables the engine reads at start-up, each only where it is still unset: the
 * sandbox is turned off for root, and --disable-gpu is added when no render node is listed.
 */
#include "WebEngineSetup.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>

bool hasGpuRenderNode(const QString& driFolder) {
  return !QDir(driFolder).entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files).isEmpty();
}

void prepareWebEngine() {
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS") && !hasGpuRenderNode())
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
