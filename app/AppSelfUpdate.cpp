#include "AppSelfUpdate.h"

#include <fcntl.h>  // AT_FDCWD
#include <stdio.h>  // renameat2

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUuid>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "Bundle.h"
#include "DesktopEntry.h"
#include "RegularFile.h"
#include "SystemLog.h"
#include "UpdateController.h"
#include "UpdateDownload.h"
#include "platform/archive.h"
#include "platform/code_signature.h"
#include "platform/workspace.h"

namespace fs = std::filesystem;

namespace {

QString uuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

/// Replaces the bundle at `bundle` with a copy of `fresh`, so that the path
/// holds either the whole new bundle or the untouched old one: the copy is
/// made beside the old bundle and swapped in only once it is complete.
std::expected<void, std::string> replaceBundle(
    const fs::path& fresh, const fs::path& bundle,
    const std::function<std::expected<void, std::string>(const fs::path&, const fs::path&)>& copy) {
  if (bundle.empty() || !bundle.has_filename()) return std::unexpected("no running bundle");
  const std::string tag = uuidText().toStdString();
  const fs::path staged = bundle.parent_path() / ("." + bundle.filename().string() + ".new-" + tag);
  std::error_code ec;
  auto copied = copy(fresh, staged);
  if (!copied) {
    fs::remove_all(staged, ec);
    return std::unexpected(copied.error());
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staged, ec);  // now the old bundle
    return {};
  }
  if (errno == ENOENT && !fs::exists(fs::symlink_status(bundle, ec))) {
    if (::rename(staged.c_str(), bundle.c_str()) == 0) return {};
    fs::remove_all(staged, ec);
    return std::unexpected("cannot move the new bundle into place");
  }
  // No atomic exchange on this file system: move the old bundle aside, the
  // new one in, and the old one back when that fails.
  const fs::path aside = bundle.parent_path() / ("." + bundle.filename().string() + ".old-" + tag);
  if (::rename(bundle.c_str(), aside.c_str()) != 0) {
    fs::remove_all(staged, ec);
    return std::unexpected("cannot move the old bundle aside");
  }
  if (::rename(staged.c_str(), bundle.c_str()) != 0) {
    ::rename(aside.c_str(), bundle.c_str());
    fs::remove_all(staged, ec);
    return std::unexpected("cannot move the new bundle into place");
  }
  fs::remove_all(aside, ec);
  return {};
}

}  // namespace

AppSelfUpdate::AppSelfUpdate(UpdateController& controller) : c_(controller) {}

void AppSelfUpdate::updateApp(const UpdateManifest& m) {
  c_.setState(UpdateController::State::updatingApp());
  c_.enqueueStatus(QStringLiteral("Downloading VOLKEN %1…").arg(m.app.version), std::nullopt);
  const auto url = updatedownload::parseUrl(m.app.url);
  if (!url) {
    c_.fail(QStringLiteral("bad app URL"));
    return;
  }
  const QString dest = QDir(c_.options().tempFolder).filePath(QStringLiteral("volken-%1.zip").arg(uuidText()));
  updatedownload::toFile(c_.network(), QNetworkRequest(*url), c_.options().maxAppArchiveBytes, dest, this,
                         [this, dest, m](updatedownload::Result r) {
                           if (r.outcome != updatedownload::Outcome::done) {
                             c_.fail(QStringLiteral("download error"));
                             return;
                           }
                           installAppZip(dest, m);
                         });
}

void AppSelfUpdate::installAppZip(const QString& zipPath, const UpdateManifest& m) {
  const QString version = m.app.version;
  c_.enqueueStatus(QStringLiteral("Installing VOLKEN %1… restarting in a moment").arg(version), std::nullopt);

  const fs::path work = fs::path(c_.options().tempFolder.toStdString()) / ("volken-update-" + uuidText().toStdString());
  // Whatever this step staged goes, whatever its outcome: the new bundle is
  // copied into place, not moved.
  struct Cleanup {
    fs::path work;
    QString zip;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(work, ec);
      QFile::remove(zip);
    }
  } cleanup{work, zipPath};

  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) {
    c_.fail(QStringLiteral("update error: %1").arg(QString::fromStdString(ec.message())));
    return;
  }
  const auto limits = archives::ExtractLimits::for_archive_cap(static_cast<std::uint64_t>(c_.options().maxAppArchiveBytes));
  if (!archives::extract_zip(zipPath.toStdString(), work, limits)) {
    c_.fail(QStringLiteral("unzip failed"));
    return;
  }
  const fs::path fresh = work / "VOLKEN.app";
  if (!fs::is_directory(fs::symlink_status(fresh, ec))) {
    c_.fail(QStringLiteral("zip had no app"));
    return;
  }
  if (!code_signature::verify_bundle_signed_by(fresh, c_.options().trustedPublicKey.toStdString())) {
    c_.fail(QStringLiteral("signature check failed"));
    return;
  }
  const QString bundleVersion = Bundle::shortVersion(QString::fromStdString(fresh.string())).value_or(QStringLiteral("0"));
  if (bundleVersion != version) {
    c_.fail(QStringLiteral("version mismatch in download"));
    return;
  }
  if (!replaceBundle(fresh, c_.options().bundlePath.toStdString(), c_.options().copyFolder)) {
    c_.fail(QStringLiteral("could not replace app"));
    return;
  }
  // The application menu's entry, when there is one, starts the new bundle
  // and shows its icon; a user who removed it is not given a new one.
  const QString menuFolder = c_.options().applicationsFolder;
  if (QFileInfo::exists(desktopentry::entryPath(menuFolder))) {
    if (auto written = desktopentry::write(c_.options().bundlePath, menuFolder); !written)
      SystemLog::write(QStringLiteral("could not update the application menu entry: ") + written.error());
  }
  // Only a bundle that is in place has a start to continue at.
  QDir().mkpath(c_.options().supportFolder);
  {
    QFile saved(c_.supportFile(QStringLiteral("update-manifest.json")));
    if (saved.open(QIODevice::WriteOnly | QIODevice::Truncate)) saved.write(m.encode());
  }
  c_.enqueueStatus(QStringLiteral("Update complete — you're on VOLKEN %1 ✓").arg(version), 9.0);
  relaunchWhenCardGone(c_.options().bundlePath);
}

void AppSelfUpdate::relaunchWhenCardGone(const QString& bundlePath) {
  c_.clock().after(kRelaunchTick, this, [this, bundlePath] {
    if (c_.statusPanel() || !c_.pendingStatuses().empty()) {
      relaunchWhenCardGone(bundlePath);
      return;
    }
    (void)workspace::open_bundle(bundlePath.toStdString());  // a failed start still ends the app
    c_.options().terminate();
  });
}

void AppSelfUpdate::continueAfterRelaunch(const std::optional<QString>& unitFirmware) {
  const QString path = c_.supportFile(QStringLiteral("update-manifest.json"));
  auto raw = regularfile::read(path, kMaxSavedManifestBytes);
  if (!raw) return;
  auto m = UpdateManifest::decode(*raw);
  if (!m) return;  // kept, and tried again at the next start
  QFile::remove(path);
  if (unitFirmware && updateversion::isNewer(m->firmware.version, *unitFirmware)) c_.stageFirmware(*m);
}
