/*
 * Holds the updater's state and wires its parts together. The constructor fills every option that
 * was left unset with the running program's defaults, and then builds the status card queue, the
 * manifest check, the gauge firmware update and the app self-update, handing each part the
 * controller. Most public methods forward to one of those parts. setState is the single place the
 * state changes, and it notifies onChange.
 */
#include "UpdateController.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>

#include "AppSelfUpdate.h"
#include "Bundle.h"
#include "DaemonStatus.h"
#include "DesktopEntry.h"
#include "GaugeFirmwareUpdate.h"
#include "ManifestCheck.h"
#include "Paths.h"
#include "platform/archive.h"
#include "platform/code_signature.h"
#include "platform/defaults.h"
#include "platform/settings.h"

namespace fs = std::filesystem;

UpdateController::UpdateController(QObject* parent) : UpdateController(Options{}, parent) {}

// Options given by a caller, such as a test, are kept; only empty ones get the real folders,
// clock, network, key and hooks.
UpdateController::UpdateController(Options options, QObject* parent) : QObject(parent), opt_(std::move(options)) {
  // The controller owns a clock only when none was given, and clock_ points at whichever one is
  // used.
  if (opt_.clock == nullptr) ownClock_ = std::make_unique<SystemUpdateClock>();
  clock_ = opt_.clock != nullptr ? opt_.clock : ownClock_.get();
  // A network manager created here is parented to the controller and dies with it.
  network_ = opt_.network != nullptr ? opt_.network : new QNetworkAccessManager(this);
  defaults_ = opt_.defaults != nullptr ? opt_.defaults : &defaults::standard();
  if (opt_.supportFolder.isEmpty()) opt_.supportFolder = Paths::supportFolder();
  if (opt_.tempFolder.isEmpty()) opt_.tempFolder = QDir::tempPath();
  if (opt_.bundlePath.isEmpty()) opt_.bundlePath = Paths::runningBundle();
  if (opt_.applicationsFolder.isEmpty()) opt_.applicationsFolder = desktopentry::applicationsFolder();
  runningVersion_ = opt_.runningVersion ? *opt_.runningVersion : appVersion();
  if (opt_.trustedPublicKey.isEmpty()) opt_.trustedPublicKey = QString::fromStdString(code_signature::maker_public_key());
  // Without an explicit URL, the manifest path is appended to the configured update URL.
  const QUrl manifestURL =
      opt_.manifestURL.isEmpty()
          ? QUrl(QString::fromStdString(settings::update_url()) + QStringLiteral("/updates/update.json"))
          : opt_.manifestURL;
  if (!opt_.terminate) opt_.terminate = [] { QCoreApplication::quit(); };
  if (!opt_.copyFolder) opt_.copyFolder = [](const fs::path& a, const fs::path& b) { return archives::copy_folder(a, b); };

  // The parts are built last, after every option has been filled. ManifestCheck reads the options,
  // clock and network through the controller.
  card_ = std::make_unique<StatusCardQueue>(*clock_);
  check_ = std::make_unique<ManifestCheck>(*this, manifestURL);
  gauge_ = std::make_unique<GaugeFirmwareUpdate>(*this);
  app_ = std::make_unique<AppSelfUpdate>(*this);
}

UpdateController::~UpdateController() = default;

// onChange runs on every call, even when the new state equals the old one.
void UpdateController::setState(State s) {
  state_ = std::move(s);
  if (onChange) onChange();
}

QString UpdateController::supportFile(const QString& name) const { return opt_.supportFolder + QLatin1Char('/') + name; }

QUrl UpdateController::manifestURL() const { return check_->manifestURL(); }
QDateTime UpdateController::lastCheck() const { return check_->lastCheck(); }

// Returns "0" when there is no running bundle or no version can be read from it.
QString UpdateController::appVersion() {
  const QString bundle = Paths::runningBundle();
  if (bundle.isEmpty()) return QStringLiteral("0");
  return Bundle::shortVersion(bundle).value_or(QStringLiteral("0"));
}

std::optional<QString> UpdateController::menuLine(const std::optional<QString>&) const {
  switch (state_.kind) {
    case State::Kind::idle:
      return std::nullopt;
    case State::Kind::available:
      // The available state names the app when its version is newer than the running one;
      // otherwise the line names the firmware.
      if (isNewer(state_.manifest.app.version, runningVersion_)) {
        return QStringLiteral("Update available — VOLKEN %1").arg(state_.manifest.app.version);
      }
      return QStringLiteral("Gauge update available — firmware %1").arg(state_.manifest.firmware.version);
    case State::Kind::updatingApp:
      return QStringLiteral("Updating VOLKEN…");
    case State::Kind::updatingFirmware:
      // For this state, state_.text holds the firmware version being installed.
      return QStringLiteral("Updating gauge to %1…").arg(state_.text);
    case State::Kind::failed:
      return QStringLiteral("Update failed — %1").arg(state_.text);
  }
  return std::nullopt;
}

void UpdateController::checkIfDue(const std::optional<QString>& unitFirmware, bool force) {
  check_->checkIfDue(unitFirmware, force);
}

void UpdateController::stageFirmware(const Manifest& m) { gauge_->stageFirmware(m); }
void UpdateController::queueOta(const QString& imagePath, const QString& version) { gauge_->queueOta(imagePath, version); }
void UpdateController::resumePendingFirmware(const std::optional<DaemonStatus>& status) {
  gauge_->resumePendingFirmware(status);
}
void UpdateController::removeLeftoverDownloads() {
  GaugeFirmwareUpdate::removeLeftoverDownloads(opt_.supportFolder);
}

void UpdateController::updateApp(const Manifest& m) { app_->updateApp(m); }
void UpdateController::installAppZip(const QString& zipPath, const Manifest& m) { app_->installAppZip(zipPath, m); }
void UpdateController::relaunchWhenCardGone(const QString& bundlePath) { app_->relaunchWhenCardGone(bundlePath); }
void UpdateController::continueAfterRelaunch(const std::optional<QString>& unitFirmware) {
  app_->continueAfterRelaunch(unitFirmware);
}

// On failure, the state becomes failed, a card shows for 8 s, the pending firmware record is
// removed and synced, and the state returns to idle after kFailedHold.
void UpdateController::fail(const QString& reason) {
  setState(State::failed(reason));
  enqueueStatus(QStringLiteral("Update failed — %1. Nothing was changed; try again anytime.").arg(reason), 8.0);
  defaults_->remove(QStringLiteral("update.pendingFirmware"));
  defaults_->sync();
  clock_->after(kFailedHold, this, [this] {
    // The kind is checked so that a state reached during the hold is not overwritten.
    if (state_.kind == State::Kind::failed) setState(State::idle());
  });
}
