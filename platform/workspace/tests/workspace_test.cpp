/*
 * Runs the workspace functions against small shell scripts in a temporary folder. The opened
 * programs are detached and are never waited for, so each test reads their results back from files
 * the scripts write, polling until the text ends in a newline. PATH is replaced for the length of
 * a test so that only the test's xdg-open, or none, can be found.
 */
#include "platform/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "testsupport/temp_dir.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_script;

namespace {

// Waits for a file that a detached program writes.
std::optional<std::string> wait_for_file(const std::filesystem::path& p) {
  // Polls up to 200 times at 20 ms, about four seconds. A file not yet ending in a newline counts
  // as still being written.
  for (int i = 0; i < 200; ++i) {
    if (auto s = read_file(p); s && !s->empty() && s->back() == '\n') return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

class PathGuard {
 public:
  // An unset PATH is saved as empty, so the destructor restores it as an empty PATH, not an unset
  // one.
  explicit PathGuard(const std::string& value) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace

TEST(Workspace, BundleExecutableFollowsTheBundleName) {
  EXPECT_EQ(workspace::bundle_executable("/A/VOLKEN.app"), "/A/VOLKEN.app/Contents/MacOS/VOLKEN");
  EXPECT_EQ(workspace::bundle_executable("/A/Volken Installer.app/"),
            "/A/Volken Installer.app/Contents/MacOS/Volken Installer");
  EXPECT_EQ(workspace::bundle_executable("/A/VOLKEN"), "");
  EXPECT_EQ(workspace::bundle_executable("/A/.app"), "");
}

TEST(Workspace, OpenBundleStartsItsExecutableDetachedWithArguments) {
  TempDir dir;
  auto out = dir / "ran.txt";
  write_script(dir / "My App.app/Contents/MacOS/My App", "#!/bin/sh\n"
               "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$PPID\" > '" + out.string() + "'\n");
  auto r = workspace::open_bundle((dir / "My App.app").string(), {"claude-sign-in", "a b"});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto text = wait_for_file(out);
  ASSERT_TRUE(text);
  // The script prints "$1|$2|$PPID", and the text up to the second "|" must be both arguments,
  // with "a b" kept as one.
  EXPECT_EQ(text->substr(0, text->find('|', text->find('|') + 1)), "claude-sign-in|a b");
  // Detached: the opened program is not our child.
  EXPECT_NE(std::stoi(text->substr(text->rfind('|') + 1)), getpid());
}

TEST(Workspace, OpenBundleFailsWithoutAnExecutable) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Empty.app/Contents/MacOS");
  EXPECT_FALSE(workspace::open_bundle((dir / "Empty.app").string()).has_value());
  // A folder name without ".app" fails before anything is looked up on disk.
  EXPECT_FALSE(workspace::open_bundle((dir / "NotABundle").string()).has_value());
}

TEST(Workspace, OpenHandsTheTargetToXdgOpenOnPath) {
  TempDir dir;
  auto out = dir / "opened.txt";
  write_script(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + out.string() + "'\n");
  PathGuard path((dir / "bin").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(workspace::open("/home/u/Library/Logs/VOLKEN").has_value());
  EXPECT_EQ(wait_for_file(out), "/home/u/Library/Logs/VOLKEN\n");

  std::filesystem::remove(out);
  ASSERT_TRUE(workspace::open("-n").has_value());  // never read as an option
  // The script shows the "./" prefix that open adds.
  EXPECT_EQ(wait_for_file(out), "./-n\n");
}

TEST(Workspace, OpenFailsWhenNoOpenerIsOnPath) {
  TempDir dir;
  // PATH holds only a folder that does not exist, so the exec finds no xdg-open and its errno text
  // comes back through the pipe.
  PathGuard path((dir / "nothing").string());
  auto r = workspace::open("https://example.invalid/");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}
