#pragma once
// The menu-bar app's delegate: start-up, the status item and its menu, the
// 2 s refresh from status.json, the menu actions, and the end of the app.
//
// Start-up (applicationDidFinishLaunching), in order: the login item, the
// status item with the drawn icon, the (empty) menu, the engine, the removal
// of partial gauge images an earlier run left, the 3.0 s
// status read for the update controller, the first refresh, the 2.0 s
// refresh timer, and — with the argument "claude-sign-in" — the Claude
// sign-in 0.7 s later.
//
// The delegate owns the Engine, the UpdateController (each refresh hands it
// the status it has just read; its state changes come back as a
// refresh through the event loop) and the ClaudeSignInController (whose
// completion is signInRestart).

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "DaemonStatus.h"

class ClaudeSignInController;
class Engine;
class QAction;
class QMenu;
class QSystemTrayIcon;
class UpdateClock;
class UpdateController;
class WifiSetup;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kRefreshInterval{2000};
  static constexpr std::chrono::milliseconds kRelaunchStatusDelay{3000};
  static constexpr std::chrono::milliseconds kSignInArgumentDelay{700};

  /// `bundle` holds the engine helper; empty = the running bundle.
  /// `engineClock` times the engine's relaunch (Engine); null = the wall clock.
  explicit AppDelegate(QString bundle = {}, QObject* parent = nullptr, UpdateClock* engineClock = nullptr);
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

  // Menu actions.
  void signInClaude();
  void applyUpdate();
  void checkForUpdates();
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
  UpdateController* updates() const { return updates_; }
  ClaudeSignInController* claudeSignIn() const { return claudeSignIn_.get(); }

 signals:
  /// Emitted at the end of every refresh (tests wait on it).
  void refreshed();

 private:
  /// One item of the status menu: a separator, an info row (disabled, no
  /// action) or an action; `checked` is -1 for items without a check mark.
  struct MenuRow {
    QString text;
    bool enabled = false;
    bool separator = false;
    int checked = -1;
    void (AppDelegate::*slot)() = nullptr;
    QKeySequence shortcut;
  };
  void applyRows(const std::vector<MenuRow>& rows);

  QString bundle_;
  QSystemTrayIcon* statusItem_ = nullptr;
  QMenu* menu_ = nullptr;
  Engine* engine_ = nullptr;
  UpdateController* updates_ = nullptr;
  std::unique_ptr<ClaudeSignInController> claudeSignIn_;
  QTimer* timer_ = nullptr;
  WifiSetup* wifi_ = nullptr;
  std::vector<MenuRow> rows_;
};
