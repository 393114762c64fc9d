/*
 * Keeps the app's login item and the user's stored wish about it. Each call builds the entry for
 * the running executable afresh. setEnabled judges success by rereading the status after
 * registering or unregistering, registerAtLaunch registers only when the stored flag allows it,
 * and toggle flips the item and stores the flag.
 */
#include "LoginItem.h"

#include <QString>

#include "Paths.h"
#include "SystemLog.h"
#include "platform/defaults.h"

namespace LoginItem {

namespace {
const QString kUserDisabledKey = QStringLiteral("loginItem.userDisabled");
}

login_item::MainApp mainApp() { return login_item::MainApp("VOLKEN", Paths::executablePath().toStdString()); }

login_item::Status status() { return mainApp().status(); }

bool setEnabled(bool wanted) {
  auto item = mainApp();
  if (wanted) {
    if (item.status() == login_item::Status::Enabled) return true;
    if (auto r = item.register_item(); !r) {
      SystemLog::write(QStringLiteral("login item toggle failed: %1").arg(QString::fromStdString(r.error())));
      return false;
    }
    // Registering can succeed and still leave the item short of Enabled, for example awaiting
    // approval, so this reports false then.
    return item.status() == login_item::Status::Enabled;
  }
  if (auto r = item.unregister_item(); !r) {
    SystemLog::write(QStringLiteral("login item toggle failed: %1").arg(QString::fromStdString(r.error())));
    return false;
  }
  return item.status() != login_item::Status::Enabled;
}

bool userDisabled() { return defaults::standard().boolValue(kUserDisabledKey).value_or(false); }

void registerAtLaunch() {
  if (userDisabled()) return;
  auto s = status();
  // RequiresApproval counts as registered, so start-up does not register again while approval is
  // pending.
  if (s != login_item::Status::Enabled && s != login_item::Status::RequiresApproval) setEnabled(true);
}

void toggle() {
  const bool wasOn = status() == login_item::Status::Enabled;
  setEnabled(!wasOn);
  // The flag records the state before the flip, so it is stored even when setEnabled failed.
  defaults::standard().setBool(kUserDisabledKey, wasOn);
  defaults::standard().sync();
}

}  // namespace LoginItem
