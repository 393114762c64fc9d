#pragma once
// Installing VOLKEN.app from the archive the installer carries: stop a
// running copy, remove old copies from both Applications folders, unpack
// into the system folder or, failing that, into ~/Applications, and give
// the installed app its entry in the desktop's application menu.

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

struct InstallEnvironment {
  /// Contents/Resources of the installer bundle; empty when there is none.
  QString resourcesDir;
  /// "/Applications", or its override for tests.
  QString systemApplicationsDir;
  /// ~/Applications of the current user.
  QString userApplicationsDir;
  /// The tool that stops a running app by its command line.
  QString pkillPath = QStringLiteral("/usr/bin/pkill");
  /// Unpacks a zip archive into a folder; true when it worked.
  std::function<bool(const QString& archive, const QString& destination)> unpack;
  /// The pause between stopping the running app and removing its bundle.
  std::chrono::milliseconds stopPause{400};
  /// Where the application menu's entries are (desktopentry::applicationsFolder()).
  QString applicationsFolder;
  /// The system log (SystemLog::write when empty), without the "VOLKEN: " prefix.
  std::function<void(const QString&)> log;

  /// The installer's own bundle, folders and tools.
  static InstallEnvironment forRunningInstaller();
};

inline constexpr const char* kRunningAppPattern = "VOLKEN.app/Contents/MacOS/VOLKEN";
inline constexpr const char* kArchiveName = "VOLKEN.app.zip";
inline constexpr const char* kAppBundleName = "VOLKEN.app";
/// The outcome of an install reaches the page no sooner than this after it began.
inline constexpr std::chrono::milliseconds kMinimumInstallShowTime{1800};

/// Runs a program with the installer's environment and standard streams and
/// waits for it: its exit status, or -1 when it could not be started.
int runTool(const QString& path, const QStringList& arguments);

/// The blocking install. The path of the installed VOLKEN.app, or nothing.
/// Once the app is in place its menu entry is written; a failure to write it
/// is logged and does not fail the install.
std::optional<QString> performInstall(const InstallEnvironment& env);

/// Whether the current user may write into `dir`.
bool isWritableDirectory(const QString& dir);
