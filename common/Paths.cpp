/*
 * Builds the apps' absolute paths from the home folder, using macOS-style locations on Linux, and
 * finds the bundle around the running executable. Every folder except the system Applications
 * folder starts from home(), so HOME decides them all. QDir::cleanPath removes trailing slashes
 * and collapses "." and "..".
 */
#include "Paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "platform/settings.h"

namespace Paths {

namespace {
QString clean(const QString& p) { return QDir::cleanPath(p); }
}  // namespace

QString home() {
  const char* h = getenv("HOME");
  if (h && *h) return clean(QString::fromLocal8Bit(h));
  // HOME is used only when it is set and non-empty. Otherwise the account's user-database entry is
  // used, and "/" when that gives nothing either.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return clean(QString::fromLocal8Bit(pw->pw_dir));
  return QStringLiteral("/");
}

QString supportFolder() { return home() + QStringLiteral("/Library/Application Support/VOLKEN"); }

QString supportFile(const QString& name) { return supportFolder() + QLatin1Char('/') + name; }

QString logsFolder() { return home() + QStringLiteral("/Library/Logs/VOLKEN"); }

QString logFile(const QString& name) { return logsFolder() + QLatin1Char('/') + name; }

// The kernel exposes the running program as the link /proc/self/exe; its target is the
// executable's absolute path, or empty when the link cannot be read.
QString executablePath() {
  QFileInfo self(QStringLiteral("/proc/self/exe"));
  return self.symLinkTarget();
}

// Walks up one level at a time. For "/opt/X.app/Contents/MacOS/X", the parents must be MacOS and
// then Contents, and the bundle "/opt/X.app" must be named after the executable plus ".app".
// "/opt/Y.app/Contents/MacOS/X" therefore gives an empty path.
QString bundleForExecutable(const QString& executable) {
  const QString path = clean(executable);
  QFileInfo exe(path);
  QDir macos = exe.dir();  // …/NAME.app/Contents/MacOS
  if (macos.dirName() != QLatin1String("MacOS")) return {};
  QDir contents(QFileInfo(macos.absolutePath()).path());
  if (contents.dirName() != QLatin1String("Contents")) return {};
  QString bundle = QFileInfo(contents.absolutePath()).path();
  if (QFileInfo(bundle).fileName() != exe.fileName() + QStringLiteral(".app")) return {};
  return clean(bundle);
}

QString runningBundle() { return bundleForExecutable(executablePath()); }

QString systemApplicationsFolder() { return clean(QString::fromStdString(settings::system_applications_dir())); }

QString userApplicationsFolder() { return home() + QStringLiteral("/Applications"); }

}  // namespace Paths
