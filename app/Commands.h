#pragma once
// Commands to the running engine through command.json in the shared support
// folder. The engine takes the file in its next wait step, deletes it and
// acts on it; there is one slot, so a command written before the engine has
// taken the previous one replaces it. Nothing is read back.
//
// The file may hold a Wi-Fi password: it is created readable and writable by
// its owner only (0600) and moved into place whole, so no other user can
// read it at any moment and the engine never sees half a command.

#include <QString>

#include <nlohmann/json.hpp>

namespace Commands {

/// Writes `command` (an object of text keys) as compact JSON to command.json,
/// creating the support folder. Failures lose the command silently; the
/// result says whether it was written, for tests.
bool write(const nlohmann::json& command);
/// Writes to `path` instead (its folder is created).
bool writeTo(const QString& path, const nlohmann::json& command);

/// The "audio.confirmationSounds" user default: on when absent or not a
/// Boolean.
bool confirmationSoundsEnabled();
/// Stores the opposite of the current setting and sends it to the engine as
/// {"action":"confirmation_sounds","enabled":<new>}. Returns the new setting.
bool toggleConfirmationSounds();

/// {"action":"bluetooth"}: the unit leaves Wi-Fi for Bluetooth.
void switchToBluetooth();

}  // namespace Commands
