#pragma once
// UpdateController: the menu-bar app's single owner of everything about
// updates. It holds the update state shown in the menu and hands each job to
// a type of its own: the manifest check (ManifestCheck), the gauge firmware
// update through the ota files (GaugeFirmwareUpdate), the app's own update
// (AppSelfUpdate) and the status card that tells the user what happens
// (StatusCardQueue). `fail` is shared by all of them.
//
// Everything runs on the main thread. Delayed steps go through an
// UpdateClock and hold their owner weakly: once it is gone they do nothing.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "StatusCard.h"
#include "UpdateClock.h"
#include "UpdateManifest.h"

class AppSelfUpdate;
class GaugeFirmwareUpdate;
class ManifestCheck;
class QNetworkAccessManager;
struct DaemonStatus;
namespace defaults {
class Defaults;
}

class UpdateController : public QObject {
  Q_OBJECT
 public:
  using Manifest = UpdateManifest;
  using PendingStatus = StatusCardQueue::PendingStatus;

  struct State {
    enum class Kind { idle, available, updatingApp, updatingFirmware, failed };
    Kind kind = Kind::idle;
    Manifest manifest;  // available
    QString text;       // updatingFirmware: the version; failed: the reason

    static State idle() { return {}; }
    static State available(Manifest m) { return {Kind::available, std::move(m), {}}; }
    static State updatingApp() { return {Kind::updatingApp, {}, {}}; }
    static State updatingFirmware(QString version) { return {Kind::updatingFirmware, {}, std::move(version)}; }
    static State failed(QString reason) { return {Kind::failed, {}, std::move(reason)}; }
  };

  // Bounds on what the update server may send.
  static constexpr qint64 kMaxManifestBytes = 1 << 20;
  static constexpr qint64 kMaxFirmwareBytes = 16 << 20;     // the unit's largest flash
  static constexpr qint64 kMaxAppArchiveBytes = 256 << 20;

  /// Everything the controller takes from its surroundings; each member left
  /// empty takes the running app's own value.
  struct Options {
    UpdateClock* clock = nullptr;               // the wall clock
    QNetworkAccessManager* network = nullptr;   // one of its own
    defaults::Defaults* defaults = nullptr;     // defaults::standard()
    QString supportFolder;                      // Paths::supportFolder()
    QString tempFolder;                         // QDir::tempPath()
    QString bundlePath;                         // Paths::runningBundle()
    QString applicationsFolder;                 // desktopentry::applicationsFolder()
    std::optional<QString> runningVersion;      // appVersion()
    QString trustedPublicKey;                   // the maker's key of this build
    QUrl manifestURL;                           // VOLKEN_UPDATE_URL + /updates/update.json
    std::function<void()> terminate;            // QCoreApplication::quit
    /// Copies the new bundle into place (archives::copy_folder).
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        copyFolder;
    qint64 maxManifestBytes = kMaxManifestBytes;
    qint64 maxFirmwareBytes = kMaxFirmwareBytes;
    qint64 maxAppArchiveBytes = kMaxAppArchiveBytes;
  };

  static constexpr double kFailedHold = 30.0;  // s before failed turns idle

  explicit UpdateController(QObject* parent = nullptr);
  explicit UpdateController(Options options, QObject* parent = nullptr);
  ~UpdateController() override;

  // --- state, manifest and checks
  const State& state() const { return state_; }
  /// Replaces the state and calls onChange.
  void setState(State s);
  std::function<void()> onChange;
  QUrl manifestURL() const;
  QDateTime lastCheck() const;

  void checkIfDue(const std::optional<QString>& unitFirmware, bool force);
  /// True when `candidate` is the newer version (numeric runs compared in
  /// order, missing ones counting as 0).
  static bool isNewer(const QString& candidate, const QString& than) { return updateversion::isNewer(candidate, than); }
  /// CFBundleShortVersionString of the running bundle, else "0".
  static QString appVersion();
  /// The update line of the status menu, none in idle.
  std::optional<QString> menuLine(const std::optional<QString>& unitFirmware = std::nullopt) const;

  // --- gauge firmware
  void stageFirmware(const Manifest& m);
  void queueOta(const QString& imagePath, const QString& version);
  /// Follows a staged or handed-over gauge update with the status the app
  /// has just read (none when status.json could not be read).
  void resumePendingFirmware(const std::optional<DaemonStatus>& status);
  /// Removes the partial images an earlier run left in the support folder
  /// (called once at start, before any download of this run).
  void removeLeftoverDownloads();

  // --- app self-update
  void updateApp(const Manifest& m);
  void installAppZip(const QString& zipPath, const Manifest& m);
  void relaunchWhenCardGone(const QString& bundlePath);
  void continueAfterRelaunch(const std::optional<QString>& unitFirmware);

  // --- the status card
  void enqueueStatus(const QString& text, std::optional<double> fadeAfter) { card_->enqueue(text, fadeAfter); }
  void pumpStatusQueue() { card_->pump(); }
  void displayStatus(const QString& text, std::optional<double> fadeAfter, std::optional<double> progress) {
    card_->display(text, fadeAfter, progress);
  }
  void buildStatusPanel() { card_->buildPanel(); }
  void fail(const QString& reason);

  statuscard::StatusPanel* statusPanel() const { return card_->panel(); }
  const std::deque<PendingStatus>& pendingStatuses() const { return card_->pending(); }
  qint64 fadeGeneration() const { return card_->fadeGeneration(); }
  bool swapScheduled() const { return card_->swapScheduled(); }
  QString displayedText() const { return card_->displayedText(); }

  // --- what the jobs share
  const Options& options() const { return opt_; }
  UpdateClock& clock() const { return *clock_; }
  QNetworkAccessManager& network() const { return *network_; }
  defaults::Defaults& defaults() const { return *defaults_; }
  const QString& runningVersion() const { return runningVersion_; }
  QString supportFile(const QString& name) const;
  StatusCardQueue& card() const { return *card_; }

 signals:
  /// A manifest request has been sent, and its answer handled (used or
  /// dropped); tests wait on these.
  void manifestRequested();
  void manifestHandled();

 private:
  Options opt_;
  std::unique_ptr<UpdateClock> ownClock_;
  UpdateClock* clock_;
  QNetworkAccessManager* network_;
  defaults::Defaults* defaults_;
  QString runningVersion_;
  State state_;

  std::unique_ptr<StatusCardQueue> card_;
  std::unique_ptr<ManifestCheck> check_;
  std::unique_ptr<GaugeFirmwareUpdate> gauge_;
  std::unique_ptr<AppSelfUpdate> app_;
};
