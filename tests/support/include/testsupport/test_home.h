#pragma once
// A user session of the test's own, for every test that runs a program (the
// engine, the apps, the installer, the fakes) or sets up a home.
//
// HOME is a temporary folder and every XDG folder lies inside it. The session
// and system buses are the test's private ones where it gives them
// (`use_session_bus`, `use_system_bus`: a keyring, the fake BlueZ), else
// addresses where nothing listens. Nothing of the runner's session reaches a
// program started with `options()`, nor this process after `apply()`: not
// its home, its buses, its keyring or its display.
//
// Stand-in tools, endpoints and time scales go in with `set`,
// `tools_first` and `endpoints`.
//
//   testsupport::TestHome home;
//   write_file(home.home() / ".codex/auth.json", ...);
//   home.tools_first(dir / "bin");
//   home.endpoints(fake.url());
//   home.set("VOLKEN_LOOP_TIME_SCALE", "0.01");
//   testsupport::Background engine({ZENTRAKEEP_BIN, "oauth"}, home.options());

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

/// Variables set, or removed with a value of nullopt.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class TestHome {
 public:
  /// In a temporary folder of its own, removed with the object.
  TestHome();
  /// Under `root`, which the caller keeps (and removes).
  explicit TestHome(const std::filesystem::path& root);
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  /// The folder that holds the home and the addresses that lead nowhere.
  const std::filesystem::path& root() const { return root_; }
  /// HOME.
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path operator/(const std::string& rel) const { return home_ / rel; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  std::filesystem::path cache_home() const { return home_ / ".cache"; }
  std::filesystem::path state_home() const { return home_ / ".local/state"; }
  /// XDG_RUNTIME_DIR (mode 0700, as a login session's).
  std::filesystem::path runtime_dir() const { return home_ / ".run"; }
  /// ~/Library/Application Support/VOLKEN, the programs' shared folder.
  std::filesystem::path support() const { return home_ / "Library/Application Support/VOLKEN"; }

  /// The session bus of the test (a private dbus-daemon); until one is
  /// given, an address where nothing listens.
  void use_session_bus(const std::string& address);
  void use_system_bus(const std::string& address);
  const std::string& session_bus() const { return session_bus_; }
  const std::string& system_bus() const { return system_bus_; }

  /// One more variable for the programs (nullopt removes it).
  void set(const std::string& name, std::optional<std::string> value);
  /// PATH: the stand-in tools of `bin` first, then /usr/bin and /bin.
  void tools_first(const std::filesystem::path& bin);
  /// Every service endpoint of the engine and the apps at one local fake
  /// (usage, token, ChatGPT); the update server too when given.
  void endpoints(const std::string& url, const std::optional<std::string>& update_url = std::nullopt);

  /// What a program started by the test needs on top of this process's
  /// environment: the home, the XDG folders, the buses, what `set` added,
  /// and the runner's session variables removed.
  EnvChanges env() const;
  /// `env()` under `opts.env` (the caller's own entries win).
  RunOptions options(RunOptions opts = {}) const;
  /// Puts `env()` into this process's environment, for code under test that
  /// runs in the test itself; the destructor restores what was there.
  void apply();

 private:
  void make_folders();

  std::unique_ptr<TempDir> own_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::string session_bus_;
  std::string system_bus_;
  EnvChanges extra_;
  std::optional<EnvChanges> saved_;  // this process's values before apply()
};

/// Variables of a desktop session that lead to the runner's own peers (its
/// display, session manager, keyring control socket, SSH and GPG agents):
/// removed for every program a test starts.
const std::vector<std::string>& runner_session_variables();

}  // namespace testsupport
