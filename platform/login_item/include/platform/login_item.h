#pragma once
// The app's login item: an XDG autostart entry ($XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart) named after the app, whose Exec line starts the
// running bundle's executable. It stands for the macOS main-app login item.
//
// Status:
//  - Enabled: the entry exists, starts this executable, and is neither
//    hidden nor switched off (Hidden=true, X-GNOME-Autostart-enabled=false).
//  - NotRegistered: anything else, including an entry left behind by a copy
//    of the app at another path (registering rewrites it).
// RequiresApproval and NotFound exist to keep callers honest about the
// statuses the login item can have elsewhere; this implementation never
// reports them.

#include <expected>
#include <filesystem>
#include <string>

namespace login_item {

enum class Status { NotRegistered, Enabled, RequiresApproval, NotFound };

class MainApp {
 public:
  /// `name` names the entry file (<name>.desktop) and its Name= line;
  /// `executable` is the program the entry starts.
  MainApp(std::string name, std::string executable);

  Status status() const;
  /// Writes the entry (replacing an older one), creating the folder.
  std::expected<void, std::string> register_item() const;
  /// Removes the entry; nothing to remove is not an error.
  std::expected<void, std::string> unregister_item() const;

  std::filesystem::path entry_path() const;

 private:
  std::string name_;
  std::string executable_;
};

/// The autostart folder for the current environment.
std::filesystem::path autostart_dir();

/// `path` quoted for an Exec= line of a desktop entry: one double-quoted
/// argument with ", `, $ and \ escaped, % doubled, then the string escapes
/// of the value (\\, and \t, \n, \r for tab and line breaks). Other control
/// characters have no escape; callers that may meet them check first.
std::string quote_exec_argument(const std::string& path);

}  // namespace login_item
