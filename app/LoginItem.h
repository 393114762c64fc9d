#pragma once
// The app's login item (an XDG autostart entry that starts the running
// bundle's executable, see platform/login_item.h) and the user's wish about
// it, kept in the user default "loginItem.userDisabled".

#include "platform/login_item.h"

namespace LoginItem {

/// The entry for the running program.
login_item::MainApp mainApp();
login_item::Status status();

/// Brings the item into the wanted state. True when it ends in that state;
/// a failure logs "VOLKEN: login item toggle failed: <error>" and gives false.
bool setEnabled(bool wanted);

/// "loginItem.userDisabled" (absent = false).
bool userDisabled();

/// Start-up: registers the item unless the user turned it off, or it is
/// enabled or awaiting approval already.
void registerAtLaunch();

/// The "Open at Login" menu action: switches the item and records the
/// user's wish (true after turning it off, false after turning it on).
void toggle();

}  // namespace LoginItem
