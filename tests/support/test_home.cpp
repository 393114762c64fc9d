/*
 * Builds a TestHome's folders and the environment changes that point programs at them: the
 * runner's desktop variables removed, HOME and the XDG folders, the two bus addresses, then the
 * `set` entries last so they override. options() merges those changes into a child's RunOptions,
 * while apply() writes them into this process's environment and keeps each variable's first-seen
 * value so the destructor can restore it.
 */
#include "testsupport/test_home.h"

#include <stdlib.h>

#include <vector>

namespace testsupport {
namespace fs = std::filesystem;

const std::vector<std::string>& runner_session_variables() {
  static const std::vector<std::string> names = {
      // The display and what a desktop session hands its programs.
      "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_SESSION", "XDG_SESSION_ID",
      "XDG_SESSION_TYPE", "XDG_SEAT", "XDG_VTNR",
      // A bus address a program may take in place of the two we set.
      "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE",
      // Keyring and agents.
      "GNOME_KEYRING_CONTROL", "GNOME_KEYRING_PID", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO",
      // Accessibility bus of the desktop.
      "AT_SPI_BUS_ADDRESS"};
  return names;
}

// own_ is declared before root_, so it is built first and root_ can take its path.
TestHome::TestHome() : own_(std::make_unique<TempDir>()), root_(own_->path()) { make_folders(); }

TestHome::TestHome(const fs::path& root) : root_(root) { make_folders(); }

// Restores only after apply(); each saved nullopt means the variable was absent and is unset
// again.
TestHome::~TestHome() {
  if (!saved_) return;
  for (const auto& [name, value] : *saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void TestHome::make_folders() {
  home_ = root_ / "home";
  for (const auto& dir : {home_, config_home(), data_home(), cache_home(), state_home(), runtime_dir()})
    fs::create_directories(dir);
  // replace makes the mode exactly 0700, whatever the umask left.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  // Sockets nobody listens on, inside the test's own folder.
  session_bus_ = "unix:path=" + (root_ / "no-session-bus").string();
  system_bus_ = "unix:path=" + (root_ / "no-system-bus").string();
}

void TestHome::use_session_bus(const std::string& address) { session_bus_ = address; }
void TestHome::use_system_bus(const std::string& address) { system_bus_ = address; }

void TestHome::set(const std::string& name, std::optional<std::string> value) { extra_[name] = std::move(value); }

// Replaces the whole PATH rather than prepending to the current one.
void TestHome::tools_first(const fs::path& bin) { set("PATH", bin.string() + ":/usr/bin:/bin"); }

void TestHome::endpoints(const std::string& url, const std::optional<std::string>& update_url) {
  for (const char* name : {"VOLKEN_ANTHROPIC_API_URL", "VOLKEN_CLAUDE_PLATFORM_URL", "VOLKEN_CHATGPT_URL"})
    set(name, url);
  if (update_url) set("VOLKEN_UPDATE_URL", *update_url);
}

EnvChanges TestHome::env() const {
  EnvChanges e;
  for (const auto& name : runner_session_variables()) e[name] = std::nullopt;
  e["HOME"] = home_.string();
  e["XDG_CONFIG_HOME"] = config_home().string();
  e["XDG_DATA_HOME"] = data_home().string();
  e["XDG_CACHE_HOME"] = cache_home().string();
  e["XDG_STATE_HOME"] = state_home().string();
  e["XDG_RUNTIME_DIR"] = runtime_dir().string();
  e["DBUS_SESSION_BUS_ADDRESS"] = session_bus_;
  e["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_;
  // Coming last, `set` entries can override HOME or a bus address, or bring back a removed runner
  // variable.
  for (const auto& [name, value] : extra_) e[name] = value;
  return e;
}

RunOptions TestHome::options(RunOptions opts) const {
  EnvChanges e = env();
  // The caller's entries win over the home's.
  for (auto& [name, value] : opts.env) e[name] = std::move(value);
  opts.env = std::move(e);
  return opts;
}

void TestHome::apply() {
  if (!saved_) saved_.emplace();
  for (const auto& [name, value] : env()) {
    // A second apply() keeps the first saved value; names added by a later `set` are saved when
    // they first appear.
    if (!saved_->contains(name)) {  // the value before the first apply()
      const char* old = std::getenv(name.c_str());
      (*saved_)[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace testsupport
