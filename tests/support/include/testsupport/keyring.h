#pragma once
// A private session bus with an unlocked gnome-keyring on it, for tests that
// store and read keychain items through the Secret Service. Made for a
// TestHome, it keeps its keyrings in that home's XDG_DATA_HOME and becomes
// the home's session bus; `env()` holds what a process needs to use it. On
// destruction the keyring is killed (also when a test left it stopped) and
// the bus is ended: the TestHome must outlive it.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "testsupport/process.h"
#include "testsupport/test_home.h"

namespace testsupport {

class PrivateKeyring {
 public:
  explicit PrivateKeyring(TestHome& home);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  /// The keyring owns its name on the bus.
  bool ok() const { return daemon_ > 0; }
  /// DBUS_SESSION_BUS_ADDRESS, XDG_DATA_HOME and XDG_RUNTIME_DIR.
  const std::map<std::string, std::string>& env() const { return env_; }
  /// `env()` on top of `opts`, for a child process.
  RunOptions with_env(RunOptions opts = {}) const;
  /// The keyring daemon's process (for SIGSTOP and SIGCONT).
  pid_t daemon_pid() const { return daemon_; }

 private:
  void start();

  std::map<std::string, std::string> env_;
  std::unique_ptr<Background> bus_;
  std::unique_ptr<Background> keyring_;
  pid_t daemon_ = -1;
};

}  // namespace testsupport
