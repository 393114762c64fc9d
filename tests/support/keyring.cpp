#include "testsupport/keyring.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace testsupport {

PrivateKeyring::PrivateKeyring(TestHome& home) {
  for (const auto& [k, v] : home.env())
    if (v) env_[k] = *v;
  start();
  if (auto it = env_.find("DBUS_SESSION_BUS_ADDRESS"); ok() && it != env_.end()) home.use_session_bus(it->second);
}

void PrivateKeyring::start() {
  // The bus has them too: D-Bus activation would hand its own environment
  // to a keyring it starts itself.
  bus_ = std::make_unique<Background>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                      with_env());
  auto address = bus_->read_line();
  if (!address) return;
  env_["DBUS_SESSION_BUS_ADDRESS"] = *address;
  keyring_ = std::make_unique<Background>(
      std::vector<std::string>{"sh", "-c",
                               "printf test-pass | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      with_env());
  // Until our daemon owns the name, a call would have the bus start a
  // second, locked one.
  for (int i = 0; i < 200; ++i) {
    auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                 with_env());
    if (r.out.find("boolean true") != std::string::npos) {
      // The daemon is the child of the shell that feeds it its password
      // (asked of the kernel: a test may have a stand-in pgrep on PATH).
      const auto pid = std::to_string(keyring_->pid());
      std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
      long child = -1;
      if (children >> child && child > 0) daemon_ = static_cast<pid_t>(child);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PrivateKeyring::~PrivateKeyring() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGCONT);
    ::kill(daemon_, SIGKILL);
  }
  keyring_.reset();
  bus_.reset();
}

RunOptions PrivateKeyring::with_env(RunOptions opts) const {
  for (const auto& [k, v] : env_) opts.env[k] = v;
  return opts;
}

}  // namespace testsupport
