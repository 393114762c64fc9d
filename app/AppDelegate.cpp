/*
 * Runs the tray app. The constructor creates the engine, the update controller, the sign-in
 * controller and the Wi-Fi setup, and applicationDidFinishLaunching then wires up the tray icon,
 * the menu and the timers in a fixed order. Each refresh reads the daemon status once and passes
 * that one snapshot to the update controller, the menu builder and the tooltip. rebuildMenu turns
 * the snapshot into MenuRow values, and applyRows either edits the existing QActions or rebuilds
 * the menu. Most menu actions call an owned controller and then refresh, so the menu shows the
 * result.
 */
#include "AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

#include <limits>

#include "ClaudeSignInController.h"
#include "Commands.h"
#include "Engine.h"
#include "LoginItem.h"
#include "Paths.h"
#include "UpdateController.h"
#include "VolkenIcon.h"
#include "WifiSetup.h"
#include "platform/workspace.h"

// The Engine, UpdateController and WifiSetup take this as their parent, so Qt deletes them with
// the delegate. The sign-in controller is not a QObject and lives in a unique_ptr instead. bundle_
// is declared before engine_, so it already holds the moved-in path when the Engine is built from
// it.
AppDelegate::AppDelegate(QString bundle, QObject* parent, UpdateClock* engineClock)
    : QObject(parent),
      bundle_(std::move(bundle)),
      engine_(new Engine(bundle_, this, engineClock)),
      updates_(new UpdateController(this)),
      claudeSignIn_(std::make_unique<ClaudeSignInController>()),
      wifi_(new WifiSetup(this)) {}

// menu_ is created without a parent, so only this destructor frees it. The tray icon goes first,
// so it no longer refers to the menu when the menu is deleted.
AppDelegate::~AppDelegate() {
  delete statusItem_;
  delete menu_;
}

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
  LoginItem::registerAtLaunch();

  statusItem_ = new QSystemTrayIcon(this);
  // The symbolic icon is in place before the tray exports its name.
  (void)VolkenIcon::installSymbolicIcon();
  statusItem_->setIcon(VolkenIcon::trayIcon());

  // The menu has no parent: the tray icon does not own it, which is why the destructor deletes it.
  menu_ = new QMenu;
  statusItem_->setContextMenu(menu_);
  // A left click (Activate from the panel) opens the same menu as a right
  // click: the item has no window of its own to show.
  connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // The isVisible check keeps a second click from popping up a menu that is already open.
    if (reason == QSystemTrayIcon::Trigger && menu_ && !menu_->isVisible()) menu_->popup(QCursor::pos());
  });
  statusItem_->show();

  // The engine starts before any update work, so the status file can be filled while the rest of
  // start-up runs.
  engine_->start();

  // Partial gauge images that an earlier run left behind (killed while one
  // arrived) go before anything of this run downloads.
  updates_->removeLeftoverDownloads();

  // The controller may report from any thread: the refresh runs on ours.
  QPointer<AppDelegate> self(this);
  // The QPointer turns a change reported after the delegate is destroyed into a no-op. Queuing on
  // qApp moves the refresh onto the main thread.
  updates_->onChange = [self] {
    QMetaObject::invokeMethod(
        qApp, [self] { if (self) self->refresh(); }, Qt::QueuedConnection);
  };

  // Runs once, 3000 ms after launch. With no readable status yet, the firmware stays empty and the
  // controller gets nullopt.
  QTimer::singleShot(kRelaunchStatusDelay, Qt::PreciseTimer, this, [self] {
    if (!self) return;
    std::optional<QString> firmware;
    if (auto s = DaemonStatus::readDefault()) firmware = s->unit_firmware;
    self->updates_->continueAfterRelaunch(firmware);
  });

  // The first refresh runs at once, so the menu has content before the timer first fires 2000 ms
  // later.
  refresh();

  timer_ = new QTimer(this);
  timer_->setInterval(static_cast<int>(kRefreshInterval.count()));
  connect(timer_, &QTimer::timeout, this, &AppDelegate::refresh);
  timer_->start();

  // mid(1) skips the program name. For ["volken", "claude-sign-in"] the sign-in starts 700 ms
  // later, while ["claude-sign-in"] alone never matches.
  if (arguments.mid(1).contains(QStringLiteral("claude-sign-in"))) {
    QTimer::singleShot(kSignInArgumentDelay, Qt::PreciseTimer, this, [self] {
      if (self) self->signInClaude();
    });
  }
}

void AppDelegate::applicationWillTerminate() { engine_->stop(); }

void AppDelegate::refresh() {
  const std::optional<DaemonStatus> status = DaemonStatus::readDefault();
  const std::optional<QString> firmware = status ? status->unit_firmware : std::nullopt;
  // false marks this as a routine check; checkForUpdates passes true for the user's explicit
  // request.
  updates_->checkIfDue(firmware, false);
  updates_->resumePendingFirmware(status);
  // While the menu is open locally it keeps the state it opened with.
  if (!(menu_ && menu_->isVisible())) rebuildMenu(status);
  // statusItem_ is still null if refresh runs before launch has finished.
  if (statusItem_) {
    const QString tip = status && status->ble_connected ? QStringLiteral("Connected to your VOLKEN unit")
                                                        : QStringLiteral("Searching for your VOLKEN unit");
    // Each change is a signal to the desktop's tray: only real changes.
    if (statusItem_->toolTip() != tip) statusItem_->setToolTip(tip);
  }
  emit refreshed();
}

void AppDelegate::rebuildMenu(const std::optional<DaemonStatus>& status) {
  // The menu is created on demand, so rebuildMenu also works when it is called before launch.
  if (!menu_) menu_ = new QMenu;
  std::vector<MenuRow> rows;
  // An info row is disabled with no slot. An action row is enabled. checked is -1 for no check
  // mark, 0 for unchecked and 1 for checked.
  auto info = [&](const QString& text) { rows.push_back({text, false, false, -1, nullptr, {}}); };
  auto action = [&](const QString& text, void (AppDelegate::*slot)(), int checked = -1) {
    rows.push_back({text, true, false, checked, slot, {}});
  };
  auto separator = [&] { rows.push_back({{}, false, true, -1, nullptr, {}}); };
  // Three spaces indent the detail lines under each service heading.
  const QString sp3 = QStringLiteral("   ");

  info(QStringLiteral("VOLKEN"));
  if (!status) info(QStringLiteral("Starting…"));
  else if (status->ble_connected) info(QStringLiteral("●  Connected over Bluetooth"));
  else info(QStringLiteral("○  Searching for your unit…"));
  separator();

  // p is dereferenced only in branches reached after the !status test has failed, so it is never
  // null there.
  const DevicePayload* p = status ? &status->payload : nullptr;

  info(QStringLiteral("Claude"));
  if (!status || !status->anthropic_signed_in) {
    info(sp3 + QStringLiteral("Not signed in — choose Sign in to Claude"));
  } else if (!p->ok) {
    info(sp3 + QStringLiteral("Signed in · idle"));
  } else {
    info(sp3 + QStringLiteral("Session %1%      Week %2%").arg(p->s).arg(p->w));
    // The reset line appears only when at least one reset value is positive; fmt turns each value
    // into text such as "1h30m".
    if (p->sr > 0 || p->wr > 0)
      info(sp3 + QStringLiteral("Resets in: session %1 · week %2").arg(fmt(p->sr), fmt(p->wr)));
  }
  action(status && status->anthropic_signed_in ? QStringLiteral("Reconnect Claude...")
                                                : QStringLiteral("Sign in to Claude..."),
         &AppDelegate::signInClaude);
  separator();

  info(QStringLiteral("Codex"));
  if (!status || !status->codex_signed_in) {
    info(sp3 + QStringLiteral("Not signed in — sign in to Codex CLI"));
  } else if (!p->cok) {
    info(sp3 + QStringLiteral("Signed in · idle"));
  } else {
    info(sp3 + QStringLiteral("Session %1%      Week %2%").arg(p->cs).arg(p->cw));
    if (p->csr > 0 || p->cwr > 0)
      info(sp3 + QStringLiteral("Resets in: session %1 · week %2").arg(fmt(p->csr), fmt(p->cwr)));
  }
  separator();

  if (status) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Saturating: a hostile last_poll_unix must not overflow the subtraction.
    qint64 age = 0;
    // When last_poll_unix is equal to now or later, age stays 0. For example, now 1000 and last
    // poll 998 give "Updated 2s ago".
    if (status->last_poll_unix < now) {
      if (__builtin_sub_overflow(now, status->last_poll_unix, &age)) age = std::numeric_limits<qint64>::max();
    }
    info(QStringLiteral("Updated %1s ago").arg(age));
  }
  separator();

  // Only an update in the available state gives a clickable row; any other state's line is shown
  // as plain information.
  if (auto line = updates_->menuLine(status ? status->unit_firmware : std::nullopt)) {
    if (updates_->state().kind == UpdateController::State::Kind::available) action(*line, &AppDelegate::applyUpdate);
    else info(*line);
  }
  action(QStringLiteral("Check for Updates…"), &AppDelegate::checkForUpdates);
  separator();

  // The unit's connection: Wi-Fi setup and the way back to Bluetooth.
  action(QStringLiteral("Connect Unit to Wi-Fi…"), &AppDelegate::switchToWiFi);
  action(QStringLiteral("Switch Unit to Bluetooth"), &AppDelegate::switchToBluetooth);
  // The check mark mirrors the stored preference each time the menu is built, so a toggle shows up
  // on the next refresh.
  action(QStringLiteral("Confirmation Sounds"), &AppDelegate::toggleConfirmationSounds,
         Commands::confirmationSoundsEnabled() ? 1 : 0);
  action(QStringLiteral("Open at Login"), &AppDelegate::toggleLogin,
         LoginItem::status() == login_item::Status::Enabled ? 1 : 0);
  action(QStringLiteral("View Log"), &AppDelegate::openLogs);
  separator();
  action(QStringLiteral("Quit VOLKEN"), &AppDelegate::quit);
  // The shortcut is set on the last row pushed, which is Quit.
  rows.back().shortcut = QKeySequence(Qt::CTRL | Qt::Key_Q);

  applyRows(rows);
}

// The menu always ends up exactly as `rows` say. When only texts, enabled
// states and check marks changed (the "Updated" age every 2 s), the items are
// changed in place: a desktop showing the exported menu then gets one small
// update instead of a new menu.
void AppDelegate::applyRows(const std::vector<MenuRow>& rows) {
  const QList<QAction*> actions = menu_->actions();
  bool sameShape = actions.size() == static_cast<qsizetype>(rows.size()) && rows_.size() == rows.size();
  // The shape is equal when separators, slots, checkability and shortcuts all match row by row.
  // Because every action keeps the same slot, its existing connection stays correct and only text,
  // enabled state and check mark need updating.
  for (size_t i = 0; sameShape && i < rows.size(); ++i)
    sameShape = rows[i].separator == rows_[i].separator && rows[i].slot == rows_[i].slot &&
                (rows[i].checked >= 0) == (rows_[i].checked >= 0) && rows[i].shortcut == rows_[i].shortcut;
  if (sameShape) {
    for (size_t i = 0; i < rows.size(); ++i) {
      QAction* a = actions[static_cast<qsizetype>(i)];
      // Separators carry nothing that can change in place.
      if (rows[i].separator) continue;
      if (a->text() != rows[i].text) a->setText(rows[i].text);
      if (a->isEnabled() != rows[i].enabled) a->setEnabled(rows[i].enabled);
      if (rows[i].checked >= 0 && a->isChecked() != (rows[i].checked == 1)) a->setChecked(rows[i].checked == 1);
    }
    rows_ = rows;
    return;
  }

  // clear removes the old actions together with their connections, so the loop below connects each
  // slot exactly once.
  menu_->clear();
  for (const MenuRow& r : rows) {
    if (r.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(r.text);
    a->setEnabled(r.enabled);
    if (r.checked >= 0) {
      a->setCheckable(true);
      a->setChecked(r.checked == 1);
    }
    if (!r.shortcut.isEmpty()) a->setShortcut(r.shortcut);
    // Info rows and separators have a null slot and get no connection.
    if (r.slot) connect(a, &QAction::triggered, this, r.slot);
  }
  // rows_ keeps this layout to compare against on the next refresh.
  rows_ = rows;
}

// Examples: 0 gives "now", 45 gives "45m", 120 gives "2h", 90 gives "1h30m". At a day or more,
// leftover minutes are dropped: 1500 is 25 h, so "1d1h", and 1450 is 24 h 10 m, so "1d".
QString AppDelegate::fmt(qint64 m) {
  if (m < 1) return QStringLiteral("now");
  if (m < 60) return QStringLiteral("%1m").arg(m);
  if (m < 1440) {
    if (m % 60 == 0) return QStringLiteral("%1h").arg(m / 60);
    return QStringLiteral("%1h%2m").arg(m / 60).arg(m % 60);
  }
  const qint64 hours = (m / 60) % 24;
  if (hours == 0) return QStringLiteral("%1d").arg(m / 1440);
  return QStringLiteral("%1d%2h").arg(m / 1440).arg(hours);
}

void AppDelegate::signInRestart(bool saved) {
  if (!saved) return;  // cancelled or failed: the running engine keeps its credential
  // Stopping before starting means the engine picks up the newly saved credential and never runs
  // twice.
  engine_->stop();
  engine_->start();
  refresh();
}

void AppDelegate::signInClaude() {
  // If the sign-in finishes after the delegate is gone, the QPointer turns its completion into a
  // no-op.
  QPointer<AppDelegate> self(this);
  claudeSignIn_->start([self](bool saved) {
    if (self) self->signInRestart(saved);
  });
}

void AppDelegate::applyUpdate() {
  const auto& state = updates_->state();
  // The state is checked again here, because it can change between building the menu and clicking
  // the row.
  if (state.kind != UpdateController::State::Kind::available) return;
  // The manifest is copied out because updateApp or stageFirmware replaces the controller's state,
  // which holds it. A newer app version is installed first; otherwise the firmware is staged.
  const UpdateController::Manifest m = state.manifest;
  if (UpdateController::isNewer(m.app.version, UpdateController::appVersion())) updates_->updateApp(m);
  else updates_->stageFirmware(m);
}

void AppDelegate::checkForUpdates() {
  std::optional<QString> firmware;
  if (auto s = DaemonStatus::readDefault()) firmware = s->unit_firmware;
  // true asks for a check right away, whether or not one is due.
  updates_->checkIfDue(firmware, true);
}

void AppDelegate::toggleConfirmationSounds() {
  Commands::toggleConfirmationSounds();
  // The refresh rebuilds the menu, so the check mark follows the new setting.
  refresh();
}

void AppDelegate::toggleLogin() {
  LoginItem::toggle();
  refresh();
}

// The result of opening the folder is ignored.
void AppDelegate::openLogs() { (void)workspace::open(Paths::logsFolder().toStdString()); }

void AppDelegate::quit() { QCoreApplication::quit(); }

void AppDelegate::switchToWiFi() { wifi_->switchToWiFi(); }

void AppDelegate::switchToBluetooth() { wifi_->switchToBluetooth(); }
