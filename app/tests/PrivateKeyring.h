#pragma once
// A private session bus with an unlocked gnome-keyring on it, for tests
// that write and read keychain items through the Secret Service. Points
// DBUS_SESSION_BUS_ADDRESS, XDG_DATA_HOME and XDG_RUNTIME_DIR of this
// process into `root` (HOME must already be set); stops both on destruction.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <QtGlobal>

#include "testsupport/process.h"

class PrivateKeyring {
 public:
  /// Starts both; `ok()` tells whether the keyring owns its bus name.
  explicit PrivateKeyring(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    // Set before the bus starts: D-Bus activation would hand the bus's
    // environment to a keyring it starts itself.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root / "data").string()));
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((root / "run").string()));
    bus_ = std::make_unique<testsupport::Background>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    auto address = bus_->read_line();
    if (!address) return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(*address));
    keyring_ = std::make_unique<testsupport::Background>(std::vector<std::string>{
        "sh", "-c", "printf test-pass | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
    // Until our daemon owns the name, a call would have the bus start a
    // second, locked one.
    for (int i = 0; i < 200 && !ok_; ++i) {
      auto r = testsupport::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.secrets"});
      ok_ = r.out.find("boolean true") != std::string::npos;
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateKeyring() {
    keyring_.reset();
    bus_.reset();
  }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<testsupport::Background> bus_;
  std::unique_ptr<testsupport::Background> keyring_;
  bool ok_ = false;
};
