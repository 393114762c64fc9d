#pragma once
// UpdateController: the menu-bar app's single owner of everything about
// updates: the update state shown in the menu, the manifest check, the gauge
// firmware update handed to the engine through the ota files, the app's own
// update, and the status card that tells the user what happens.
//
// Everything runs on the main thread. Delayed steps go through an
// UpdateClock and hold the controller weakly: once it is gone they do
// nothing.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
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

class QNetworkAccessManager;
class QNetworkReply;
class QLabel;
class QWidget;
namespace defaults {
class Defaults;
}

class UpdateController : public QObject {
  Q_OBJECT
 public:
  /// The update manifest the maker's update server publishes.
  struct Manifest {
    struct App {
      QString version;
      QString url;
      bool operator==(const App&) const = default;
    };
    struct Firmware {
      QString version;
      QString url;
      QString md5;
      bool operator==(const Firmware&) const = default;
    };
    App app;
    Firmware firmware;
    std::optional<QString> notes;

    /// Strict reading: `app` {version, url} and `firmware` {version, url,
    /// md5} are required and every listed key must be a JSON string; `notes`
    /// may be absent or null; keys not listed are ignored.
    static std::optional<Manifest> decode(const QByteArray& json);
    /// Compact JSON with the keys app, firmware and notes (left out when none).
    QByteArray encode() const;
    bool operator==(const Manifest&) const = default;
  };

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

  /// A queued card message: the text and its fade delay in seconds.
  struct PendingStatus {
    QString text;
    std::optional<double> fadeAfter;
  };

  /// Everything the controller takes from its surroundings; each member left
  /// empty takes the running app's own value.
  struct Options {
    UpdateClock* clock = nullptr;               // the wall clock
    QNetworkAccessManager* network = nullptr;   // one of its own
    defaults::Defaults* defaults = nullptr;     // defaults::standard()
    QString supportFolder;                      // Paths::supportFolder()
    QString bundlePath;                         // Paths::runningBundle()
    std::optional<QString> runningVersion;      // appVersion()
    QString trustedPublicKey;                   // the maker's key of this build
    QUrl manifestURL;                           // VOLKEN_UPDATE_URL + /updates/update.json
    std::function<void()> terminate;            // QCoreApplication::quit
    /// Copies the new bundle into place (archives::copy_folder).
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        copyFolder;
  };

  static constexpr double kCheckInterval = 21600.0;   // s between unforced checks
  static constexpr int kManifestTimeoutMs = 60000;
  static constexpr double kGaugeReportLimit = 360.0;  // s after the hand-over
  // How far an ota file's time may lie before the hand-over and still count
  // as an answer to it (file times lag the wall clock by up to a tick).
  static constexpr double kFileClockSlackMs = 1000.0;
  static constexpr int kMinimumBattery = 50;          // % to start off power
  static constexpr double kFailedHold = 30.0;         // s before failed turns idle
  static constexpr double kRelaunchTick = 0.5;
  static constexpr double kFadeIn = 0.25;
  static constexpr double kFadeOut = 0.8;

  explicit UpdateController(QObject* parent = nullptr);
  explicit UpdateController(Options options, QObject* parent = nullptr);
  ~UpdateController() override;

  // --- state, manifest and checks
  const State& state() const { return state_; }
  /// Replaces the state and calls onChange.
  void setState(State s);
  std::function<void()> onChange;
  QUrl manifestURL() const { return manifestURL_; }
  QDateTime lastCheck() const { return lastCheck_; }

  void checkIfDue(const std::optional<QString>& unitFirmware, bool force);
  /// True when `candidate` is the newer version (numeric runs compared in
  /// order, missing ones counting as 0).
  static bool isNewer(const QString& candidate, const QString& than);
  /// CFBundleShortVersionString of the running bundle, else "0".
  static QString appVersion();
  /// The update line of the status menu, none in idle.
  std::optional<QString> menuLine(const std::optional<QString>& unitFirmware = std::nullopt) const;

  // --- gauge firmware
  void stageFirmware(const Manifest& m);
  void queueOta(const QString& imagePath, const QString& version);
  void resumePendingFirmware(const std::optional<QString>& unitFirmware, bool bleConnected);

  // --- app self-update
  void updateApp(const Manifest& m);
  void installAppZip(const QString& zipPath, const Manifest& m);
  void relaunchWhenCardGone(const QString& bundlePath);
  void continueAfterRelaunch(const std::optional<QString>& unitFirmware);

  // --- the status card
  void enqueueStatus(const QString& text, std::optional<double> fadeAfter);
  void pumpStatusQueue();
  void displayStatus(const QString& text, std::optional<double> fadeAfter, std::optional<double> progress);
  void buildStatusPanel();
  void fail(const QString& reason);

  statuscard::StatusPanel* statusPanel() const { return statusPanel_; }
  const std::deque<PendingStatus>& pendingStatuses() const { return pendingStatuses_; }
  qint64 fadeGeneration() const { return fadeGeneration_; }
  bool swapScheduled() const { return swapScheduled_; }
  QString displayedText() const;

 signals:
  /// A manifest request has been sent, and its answer handled (used or
  /// dropped); tests wait on these.
  void manifestRequested();
  void manifestHandled();

 private:
  QString supportFile(const QString& name) const;
  bool fresh(const QString& path, double attemptMs) const;
  std::optional<double> attemptAtMs() const;
  void handOver(const QString& version);

  Options opt_;
  std::unique_ptr<UpdateClock> ownClock_;
  UpdateClock* clock_;
  QNetworkAccessManager* network_;
  defaults::Defaults* defaults_;
  QString runningVersion_;

  State state_;
  QUrl manifestURL_;
  QDateTime lastCheck_;
  QPointer<statuscard::StatusPanel> statusPanel_;
  QPointer<QLabel> statusLabel_;
  QPointer<QWidget> statusCard_;
  QPointer<QWidget> statusDot_;
  QPointer<QLabel> statusHeader_;
  QPointer<QWidget> statusBarTrack_;
  QPointer<QWidget> statusBarFill_;
  QPointer<QObject> opacityAnimation_;  // the fade running on the panel
  qint64 fadeGeneration_ = 0;
  std::deque<PendingStatus> pendingStatuses_;
  QDateTime lastSwapAt_;
  double minHold_ = 3.0;
  bool swapScheduled_ = false;
};
