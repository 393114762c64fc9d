#pragma once
// The menu-bar app's delegate: start-up, the status item and its menu, the
// 2 s refresh from status.json, the menu actions, and the end of the app.
//
// Start-up (applicationDidFinishLaunching), in order: the login item, the
// status item with the drawn icon, the (empty) menu, the engine, the 3.0 s
// status read for the update controller, the first refresh, the 2.0 s
// refresh timer, and — with the argument "claude-sign-in" — the Claude
// sign-in 0.7 s later.
//
// Pieces that live in their own files connect to the delegate here:
//  - Claude sign-in (ClaudeSignInController): listens to signInRequested()
//    (the "Sign in to Claude..." item and the "claude-sign-in" argument) and
//    calls signInRestart(saved) as its completion.
//  - Updates (UpdateController): listens to statusRefreshed() (each refresh:
//    checkIfDue and resumePendingFirmware), relaunchStatusRead() (the 3.0 s
//    step: continueAfterRelaunch), checkForUpdatesRequested() and
//    applyUpdateRequested(); gives the menu its update line through
//    setUpdateLineSource(); and calls refresh() through the main queue when
//    its state changes.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include "DaemonStatus.h"

class Engine;
class QAction;
class QMenu;
class QSystemTrayIcon;
class WifiSetup;

/// The update line of the menu: its text, and whether choosing it applies
/// the update (only while an update is available).
struct UpdateMenuLine {
  QString text;
  bool actionable = false;
};

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kRefreshInterval{2000};
  static constexpr std::chrono::milliseconds kRelaunchStatusDelay{3000};
  static constexpr std::chrono::milliseconds kSignInArgumentDelay{700};

  /// `bundle` holds the engine helper; empty = the running bundle.
  explicit AppDelegate(QString bundle = {}, QObject* parent = nullptr);
  ~AppDelegate() override;

  void applicationDidFinishLaunching(const QStringList& arguments);
  void applicationWillTerminate();

  /// Reads status.json and rebuilds the menu and the tooltip.
  void refresh();
  void rebuildMenu(const std::optional<DaemonStatus>& status);

  /// Reset minutes as the menu shows them: "now", "45m", "2h", "1h30m",
  /// "1d", "1d1h".
  static QString fmt(qint64 minutes);

  /// The completion of a Claude sign-in: after a saved credential the engine
  /// is restarted (exactly one engine runs afterwards); then a refresh.
  void signInRestart(bool saved);

  void setUpdateLineSource(std::function<std::optional<UpdateMenuLine>()> source);

  // Menu actions.
  void toggleConfirmationSounds();
  void toggleLogin();
  void openLogs();
  void quit();
  void switchToWiFi();
  void switchToBluetooth();

  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  Engine* engine() const { return engine_; }
  WifiSetup* wifi() const { return wifi_; }
  /// The "Sign in to Claude..." / "Reconnect Claude..." item of the menu.
  QAction* signInItem() const { return signInItem_; }

 signals:
  void signInRequested();
  void checkForUpdatesRequested();
  void applyUpdateRequested();
  /// After each read of status.json: the unit's firmware (none without a
  /// status) and whether the unit is linked (false without a status).
  void statusRefreshed(std::optional<QString> unitFirmware, bool linked);
  /// 3.0 s after start-up: the unit firmware in status.json, if any.
  void relaunchStatusRead(std::optional<QString> unitFirmware);
  /// Emitted at the end of every refresh (tests wait on it).
  void refreshed();

 private:
  QAction* addInfo(const QString& text);
  QAction* addAction(const QString& text, void (AppDelegate::*slot)());

  QString bundle_;
  QSystemTrayIcon* statusItem_ = nullptr;
  QMenu* menu_ = nullptr;
  Engine* engine_ = nullptr;
  WifiSetup* wifi_ = nullptr;
  QTimer* timer_ = nullptr;
  QAction* signInItem_ = nullptr;
  std::function<std::optional<UpdateMenuLine>()> updateLine_;
};
