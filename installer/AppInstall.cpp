/*
 * Carries out the install on the calling thread and builds the environment it runs in.
 * forRunningInstaller finds the installer's resources next to its executable and fills in the
 * folders and a zip unpacker. performInstall stops a running copy with pkill, removes old bundles
 * from both application folders, and unpacks into the system folder when it is writable. When that
 * folder is not writable, or unpacking there fails, it unpacks into the user's folder instead,
 * then writes the menu entry. The folder helpers swallow filesystem errors, so success is judged
 * only by whether the bundle directory exists afterwards.
 */
#include "AppInstall.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <filesystem>
#include <thread>

#include "DesktopEntry.h"
#include "SystemLog.h"
#include "platform/archive.h"
#include "platform/settings.h"

namespace {

void removeBundle(const QString& folder) {
  std::error_code ec;
  // The error_code overload keeps a missing bundle or an unwritable folder from throwing; the
  // error is then ignored.
  std::filesystem::remove_all(std::filesystem::path(QDir(folder).filePath(kAppBundleName).toStdString()), ec);
}

void createFolder(const QString& folder) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
}

bool bundleExists(const QString& folder) {
  return QFileInfo(QDir(folder).filePath(kAppBundleName)).isDir();
}

}  // namespace

InstallEnvironment InstallEnvironment::forRunningInstaller() {
  InstallEnvironment env;
  // …/Volken Installer.app/Contents/MacOS/Volken Installer → …/Contents/Resources
  const QDir macos(QCoreApplication::applicationDirPath());
  // Only when the executable sits in a folder named MacOS; otherwise resourcesDir stays empty and
  // performInstall returns nothing at once.
  if (macos.dirName() == QLatin1String("MacOS")) {
    const QString resources = QDir::cleanPath(macos.filePath(QStringLiteral("../Resources")));
    if (QFileInfo(resources).isDir()) env.resourcesDir = resources;
  }
  env.systemApplicationsDir = QString::fromStdString(settings::system_applications_dir());
  env.applicationsFolder = desktopentry::applicationsFolder();
  env.userApplicationsDir = QDir(QDir::homePath()).filePath(QStringLiteral("Applications"));
  env.unpack = [](const QString& archive, const QString& destination) {
    return archives::extract_zip(std::filesystem::path(archive.toStdString()),
                                 std::filesystem::path(destination.toStdString()))
        .has_value();
  };
  return env;
}

int runTool(const QString& path, const QStringList& arguments) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.setInputChannelMode(QProcess::ForwardedInputChannel);
  p.start(path, arguments);
  // Both waits have no timeout, so this blocks until the tool exits; a failed start and a crash
  // both give -1.
  if (!p.waitForStarted(-1)) return -1;
  p.waitForFinished(-1);
  if (p.exitStatus() != QProcess::NormalExit) return -1;
  return p.exitCode();
}

bool isWritableDirectory(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  return ::access(path.constData(), W_OK) == 0;
}

std::optional<QString> performInstall(const InstallEnvironment& env) {
  if (env.resourcesDir.isEmpty()) return std::nullopt;
  const QString archive = QDir(env.resourcesDir).filePath(kArchiveName);
  if (!QFileInfo(archive).isFile()) return std::nullopt;

  // Its exit status is 1 when nothing matched; either way we go on. The
  // engine helper does not match and ends once its parent app is gone.
  runTool(env.pkillPath, {QStringLiteral("-f"), QString::fromLatin1(kRunningAppPattern)});
  std::this_thread::sleep_for(env.stopPause);

  removeBundle(env.systemApplicationsDir);
  removeBundle(env.userApplicationsDir);

  QString target = env.systemApplicationsDir;
  if (!isWritableDirectory(target)) {
    target = env.userApplicationsDir;
    createFolder(target);
  }
  // unpack's answer alone is not enough: the bundle must also exist. If the system folder is
  // writable but this fails, the retry below goes into userApplicationsDir, and its result is
  // judged only by bundleExists.
  const bool ok = env.unpack && env.unpack(archive, target) && bundleExists(target);
  if (!ok && target != env.userApplicationsDir) {
    target = env.userApplicationsDir;
    createFolder(target);
    if (env.unpack) env.unpack(archive, target);
  }
  if (!bundleExists(target)) return std::nullopt;
  const QString bundle = QDir(target).filePath(kAppBundleName);
  if (auto added = desktopentry::write(bundle, env.applicationsFolder); !added) {
    const QString line = QStringLiteral("could not add VOLKEN to the application menu: ") + added.error();
    if (env.log) env.log(line);
    else SystemLog::write(line);
  }
  return bundle;
}
