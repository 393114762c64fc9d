/*
 * Carries the gauge firmware update for UpdateController. `stageFirmware` downloads the image
 * under a temporary name and checks its MD5; `staged` then renames it to firmware-<version>.bin
 * and records the pending version. `resumePendingFirmware`, given each status, either finishes,
 * makes the first hand-over through `handOver` and `queueOta`, follows ota-progress and
 * ota-result, or gives up after kGaugeReportLimit. The attempt time that `queueOta` stores decides
 * which ota files belong to the current attempt. All reporting goes through the controller's
 * state, status queue and fail.
 */
#include "GaugeFirmwareUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <string_view>

#include "DaemonStatus.h"
#include "RegularFile.h"
#include "UpdateController.h"
#include "UpdateDownload.h"
#include "platform/defaults.h"

namespace {

const QString kPendingFirmware = QStringLiteral("update.pendingFirmware");
const QString kAttemptAt = QStringLiteral("update.attemptAt");
// Downloads are named prefix + uuid + suffix; removeLeftoverDownloads matches this same pattern.
constexpr std::string_view kDownloadPrefix = ".firmware-";
constexpr std::string_view kDownloadSuffix = ".download";

using State = UpdateController::State;

}  // namespace

GaugeFirmwareUpdate::GaugeFirmwareUpdate(UpdateController& controller) : c_(controller) {}

void GaugeFirmwareUpdate::stageFirmware(const UpdateManifest& m) {
  const QString version = m.firmware.version;
  // The state is set before the download starts, so the updating state shows for the whole
  // transfer.
  c_.setState(State::updatingFirmware(version));
  c_.enqueueStatus(QStringLiteral("Updating your gauge to %1 — keep it powered on").arg(version), std::nullopt);
  const auto url = updatedownload::parseUrl(m.firmware.url);
  if (!url) {
    c_.fail(QStringLiteral("bad firmware URL"));
    return;
  }
  // The image arrives beside its final place and is renamed there once its
  // digest holds.
  QDir().mkpath(c_.options().supportFolder);
  const QString download = c_.supportFile(QString::fromLatin1(kDownloadPrefix) +
                                          QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                          QString::fromLatin1(kDownloadSuffix));
  updatedownload::toFile(c_.network(), QNetworkRequest(*url), c_.options().maxFirmwareBytes, download, this,
                         [this, m, download](updatedownload::Result r) {
                           using updatedownload::Outcome;
                           if (r.outcome == Outcome::cannotWrite) {
                             c_.fail(QStringLiteral("cannot save firmware"));
                           } else if (r.outcome != Outcome::done) {
                             c_.fail(QStringLiteral("firmware download error"));
                           } else if (QString::fromLatin1(r.md5) != m.firmware.md5.toLower()) {
                             QFile::remove(download);
                             c_.fail(QStringLiteral("firmware checksum mismatch"));
                           } else {
                             staged(m, download);
                           }
                         });
}

int GaugeFirmwareUpdate::removeLeftoverDownloads(const QString& supportFolder) {
  // Opening the folder as a descriptor keeps fstatat and unlinkat acting on that same folder while
  // entries are read.
  const int dirFd = ::open(QFile::encodeName(supportFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    // The name must be longer than prefix plus suffix, which is 10 + 9 = 19 characters, so
    // ".firmware-.download" itself is skipped.
    if (name.size() <= kDownloadPrefix.size() + kDownloadSuffix.size() || !name.starts_with(kDownloadPrefix) ||
        !name.ends_with(kDownloadSuffix)) {
      continue;
    }
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is examined itself, fails S_ISREG and stays.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);  // closes dirFd too
  return removed;
}

void GaugeFirmwareUpdate::staged(const UpdateManifest& m, const QString& download) {
  // The version names the image file: one that would reach outside the
  // support folder is refused.
  const QString& v = m.firmware.version;
  const QString image = c_.supportFile(QStringLiteral("firmware-%1.bin").arg(v));
  // The || chain short-circuits, so a version holding '/' or NUL never reaches rename. rename
  // replaces any existing image of the same version.
  if (v.contains(QLatin1Char('/')) || v.contains(QChar(0)) ||
      std::rename(QFile::encodeName(download).constData(), QFile::encodeName(image).constData()) != 0) {
    QFile::remove(download);
    c_.fail(QStringLiteral("cannot save firmware"));
    return;
  }
  // The pending version is recorded only once the image is in place, and it is synced so a restart
  // finds it.
  c_.defaults().setString(kPendingFirmware, v);
  c_.defaults().sync();
  c_.setState(State::updatingFirmware(v));
}

void GaugeFirmwareUpdate::queueOta(const QString& imagePath, const QString& version) {
  // The attempt time, in seconds, is stored and synced before the old ota files go and the request
  // is written, so any answer to this attempt is dated after it.
  c_.defaults().setDouble(kAttemptAt, static_cast<double>(c_.clock().now().toMSecsSinceEpoch()) / 1000.0);
  c_.defaults().sync();
  QFile::remove(c_.supportFile(QStringLiteral("ota-result")));
  QFile::remove(c_.supportFile(QStringLiteral("ota-progress")));
  // QSaveFile writes to a temporary file and puts it in place only on commit, so the engine never
  // sees a partial path.
  QSaveFile request(c_.supportFile(QStringLiteral("ota-request")));
  const QByteArray path = imagePath.toUtf8();
  if (!request.open(QIODevice::WriteOnly) || request.write(path) != path.size() || !request.commit()) {
    c_.fail(QStringLiteral("cannot queue firmware"));
    return;
  }
  c_.setState(State::updatingFirmware(version));
}

std::optional<double> GaugeFirmwareUpdate::attemptAtMs() const {
  auto secs = c_.defaults().doubleValue(kAttemptAt);
  if (!secs || !std::isfinite(*secs)) return std::nullopt;
  // Dates far outside any clock's range are clamped rather than overflowing.
  return std::clamp(*secs * 1000.0, -8.0e15, 8.0e15);
}

bool GaugeFirmwareUpdate::fresh(const QString& path, double attemptMs) const {
  QFileInfo info(path);
  if (!info.exists()) return false;
  const QDateTime modified = info.lastModified();
  if (!modified.isValid()) return false;
  // File times come from the kernel's coarse clock, a tick or so behind the
  // clock that dated the hand-over: an answer the engine writes right after
  // it must not be taken for a leftover of an earlier attempt.
  return static_cast<double>(modified.toMSecsSinceEpoch()) >= attemptMs - kFileClockSlackMs;
}

void GaugeFirmwareUpdate::handOver(const QString& version) {
  const QString image = c_.supportFile(QStringLiteral("firmware-%1.bin").arg(version));
  if (QFileInfo::exists(image)) {
    queueOta(QFileInfo(image).absoluteFilePath(), version);
  } else {
    // Without an image, the pending version is dropped and no attempt is stored, so later calls
    // return at the pending check.
    c_.defaults().remove(kPendingFirmware);
    c_.defaults().sync();
  }
}

void GaugeFirmwareUpdate::resumePendingFirmware(const std::optional<DaemonStatus>& status) {
  const auto pending = c_.defaults().stringValue(kPendingFirmware);
  if (!pending) return;
  const std::optional<QString> unitFirmware = status ? status->unit_firmware : std::nullopt;
  const QString progressPath = c_.supportFile(QStringLiteral("ota-progress"));
  const QString resultPath = c_.supportFile(QStringLiteral("ota-result"));

  // Done: the unit runs the pending version or a later one.
  if (unitFirmware && !updateversion::isNewer(*pending, *unitFirmware)) {
    c_.defaults().remove(kPendingFirmware);
    c_.defaults().remove(kAttemptAt);
    c_.defaults().sync();
    QFile::remove(progressPath);
    QFile::remove(resultPath);
    if (c_.state().kind == State::Kind::updatingFirmware) {
      c_.setState(State::idle());
      c_.enqueueStatus(QStringLiteral("Update complete — your gauge is on %1 ✓").arg(*unitFirmware), 9.0);
    }
    return;
  }

  // No attempt time means no hand-over has happened yet.
  const auto attempt = attemptAtMs();
  if (!attempt) {
    // First hand-over: only to a connected unit that is on power or charged enough.
    if (!status || !status->ble_connected) return;
    const bool onPower = status->unit_on_power.value_or(false);
    // A missing battery reading counts as 0. For example, a unit on battery at 40 % (or with no
    // reading) gets the plug-in message, and the check repeats at the next refresh.
    const qint64 battery = status->unit_battery.value_or(0);
    if (!onPower && battery < kMinimumBattery) {
      c_.enqueueStatus(QStringLiteral("Gauge update ready — plug your gauge in to start (battery %1%)").arg(battery),
                       std::nullopt);
      return;
    }
    handOver(*pending);
    return;
  }

  // Seconds since the hand-over, compared below with kGaugeReportLimit (360 s).
  const double elapsed = (static_cast<double>(c_.clock().now().toMSecsSinceEpoch()) - *attempt) / 1000.0;
  auto show = [this](const QString& text, double progress) {
    // Progress is shown only while no queued status waits, so it never covers a queued message.
    if (c_.pendingStatuses().empty()) c_.displayStatus(text, std::nullopt, progress);
  };
  auto giveUp = [this](const QString& reason) {
    c_.defaults().remove(kAttemptAt);
    c_.defaults().remove(kPendingFirmware);
    c_.defaults().sync();
    c_.fail(reason);
  };

  // Files from an earlier attempt are never read as this one's.
  for (const QString& p : {progressPath, resultPath}) {
    if (QFileInfo::exists(p) && !fresh(p, *attempt)) QFile::remove(p);
  }

  if (fresh(resultPath, *attempt)) {
    if (auto raw = regularfile::read(resultPath, kMaxOtaFileBytes)) {
      const QString text = QString::fromUtf8(*raw);
      // The round trip back to UTF-8 rejects bytes that are not valid UTF-8.
      const bool utf8 = text.toUtf8() == *raw;
      if (utf8 && text.startsWith(QLatin1String("ok"))) {
        // After "ok", the wait is for the unit to report the new version through the done check
        // above; past the limit the attempt is abandoned.
        if (elapsed <= kGaugeReportLimit) {
          show(QStringLiteral("Almost there — your gauge is restarting…"), -1);
        } else {
          giveUp(QStringLiteral("the gauge never reported back — try again, or power-cycle it"));
        }
        return;
      }
      if (utf8 && text.startsWith(QLatin1String("error"))) {
        giveUp(QStringLiteral("the gauge update didn't take — try again anytime"));
        return;
      }
    }
  }

  if (fresh(progressPath, *attempt)) {
    if (auto raw = regularfile::read(progressPath, kMaxOtaFileBytes)) {
      const QJsonDocument doc = QJsonDocument::fromJson(*raw);
      const QJsonValue pctValue = doc.isObject() ? doc.object().value(QLatin1String("pct")) : QJsonValue();
      // pct must be an integral JSON number with magnitude under 9e15 before the cast. For
      // example, 42 shows 0.42 progress, while 42.5 is rejected and falls through to the checks
      // below.
      const double pctNumber = pctValue.toDouble(std::nan(""));
      if (pctValue.isDouble() && std::isfinite(pctNumber) && std::floor(pctNumber) == pctNumber &&
          std::fabs(pctNumber) < 9.0e15) {
        const auto pct = static_cast<qint64>(pctNumber);
        const QJsonValue via = doc.object().value(QLatin1String("via"));
        // At 100 % or more the progress passed is -1.
        if (pct >= 100) {
          show(QStringLiteral("Almost there — your gauge is verifying and restarting…"), -1);
        } else if (via.isString() && via.toString() == QLatin1String("usb")) {
          show(QStringLiteral("Updating your gauge to %1 over the cable — %2%").arg(*pending, QString::number(pct)),
               static_cast<double>(pct) / 100.0);
        } else {
          show(QStringLiteral("Updating your gauge to %1 — %2%  ·  keep it powered on").arg(*pending, QString::number(pct)),
               static_cast<double>(pct) / 100.0);
        }
        return;
      }
    }
  }

  // The request file still being there means the engine has not taken it yet.
  if (QFileInfo::exists(c_.supportFile(QStringLiteral("ota-request")))) {
    show(QStringLiteral("Starting the gauge update…"), -1);
    return;
  }
  // With no readable answer, the attempt waits until kGaugeReportLimit and then gives up, clearing
  // both defaults.
  if (elapsed <= kGaugeReportLimit) {
    show(QStringLiteral("Updating your gauge…"), -1);
  } else {
    giveUp(QStringLiteral("the gauge update stalled — try again anytime"));
  }
}
