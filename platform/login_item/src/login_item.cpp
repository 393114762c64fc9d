/*
 * Manages the app's XDG autostart desktop entry. register_item writes a fixed [Desktop Entry]
 * group whose Exec value comes from quote_exec_argument, and status parses the same file back and
 * compares its Exec value with that same quoting, so the two functions must stay in step. The
 * folder comes from XDG_CONFIG_HOME when it is absolute, else from the home folder's .config. New
 * entries are written to a temporary file and renamed over the old one.
 */
#include "platform/login_item.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/home.h"
#include "platform/text.h"

namespace login_item {

std::filesystem::path autostart_dir() {
  const char* x = getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored; without a home folder the result is the
  // relative path .config/autostart.
  if (x && *x == '/') return std::filesystem::path(x) / "autostart";
  return home::folder().value_or(std::filesystem::path()) / ".config" / "autostart";
}

std::string quote_exec_argument(const std::string& path) {
  // Desktop entry format: inside double quotes, ", `, $ and \ are
  // escaped by a backslash; a literal % is written %%. The backslash itself
  // is doubled once more because the value is a string value.
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      // A quote becomes backslash, backslash, quote: one escape for Exec quoting, doubled again
      // for the string value, so a"b becomes "a\\"b" inside the outer quotes.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      // A backslash needs both levels applied to itself, giving four backslashes.
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      // The string escapes of the format; other control characters have
      // none, and callers that care check for them first.
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

MainApp::MainApp(std::string name, std::string executable)
    : name_(std::move(name)), executable_(std::move(executable)) {}

std::filesystem::path MainApp::entry_path() const { return autostart_dir() / (name_ + ".desktop"); }

Status MainApp::status() const {
  std::ifstream in(entry_path());
  if (!in) return Status::NotRegistered;
  bool in_main_group = false;
  bool exec_matches = false;
  bool hidden = false;
  bool disabled = false;
  std::string line;
  int lines = 0;
  // At most 999 lines are examined, which bounds the work on an unexpectedly large file.
  while (std::getline(in, line) && ++lines < 1000) {
    line = text::trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header ends the main group, so keys under desktop actions never count.
      in_main_group = (line == "[Desktop Entry]");
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::trim(line.substr(0, eq));
    std::string value = text::trim(line.substr(eq + 1));
    // When a key appears twice, the last occurrence wins; the comparison is exact, so added
    // arguments or other quoting of the same path do not count as enabled.
    if (key == "Exec") exec_matches = (value == quote_exec_argument(executable_));
    else if (key == "Hidden") hidden = (value == "true");
    else if (key == "X-GNOME-Autostart-enabled") disabled = (value == "false");
  }
  return exec_matches && !hidden && !disabled ? Status::Enabled : Status::NotRegistered;
}

std::expected<void, std::string> MainApp::register_item() const {
  // An empty executable is refused, since the entry would start nothing.
  if (executable_.empty()) return std::unexpected(std::string("the app's executable is unknown"));
  std::error_code ec;
  // create_directories leaves an existing folder alone, but fails when a file stands at that path.
  std::filesystem::create_directories(autostart_dir(), ec);
  if (ec) return std::unexpected("cannot create " + autostart_dir().string() + ": " + ec.message());

  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name_ << "\n"
        << "Exec=" << quote_exec_argument(executable_) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";

  // Written beside the entry and moved over it, so a desktop reading the
  // folder never sees half an entry.
  auto path = entry_path();
  auto tmp = path;
  tmp += ".tmp";
  {
    // The stream lives in its own block so the file is closed and flushed before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + tmp.string() + ": " + std::strerror(errno));
    out << entry.str();
    out.flush();
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  // The rename replaces an existing entry in one step.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // The temporary file is removed so a failed write leaves no stray .tmp beside the entry.
    std::filesystem::remove(tmp, ec);
    return std::unexpected("cannot write " + path.string());
  }
  return {};
}

std::expected<void, std::string> MainApp::unregister_item() const {
  std::error_code ec;
  // Removing a file that does not exist reports no error, so unregistering twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return std::unexpected("cannot remove " + entry_path().string() + ": " + ec.message());
  return {};
}

}  // namespace login_item
