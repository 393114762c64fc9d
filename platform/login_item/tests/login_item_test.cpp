/*
 * Tests MainApp and quote_exec_argument against a TestHome that SetUp applies, so entries land
 * under home.config_home()/autostart. The cases cover the round trip of register, status and
 * unregister, entries that must not count as enabled, the escaping table, and an autostart path
 * already taken by a file.
 */
#include "platform/login_item.h"

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using login_item::MainApp;
using login_item::Status;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class LoginItemTest : public ::testing::Test {
 protected:
  // Applying the home before each test points autostart_dir at the test's own config folder.
  void SetUp() override { home.apply(); }
  testsupport::TestHome home;
};

}  // namespace

TEST_F(LoginItemTest, RegisterWritesAnEntryThatStartsTheExecutable) {
  // The space in the path is not escaped: the double quotes alone keep it one argument.
  MainApp item("VOLKEN", "/opt/My Apps/VOLKEN.app/Contents/MacOS/VOLKEN");
  EXPECT_EQ(item.status(), Status::NotRegistered);
  ASSERT_TRUE(item.register_item().has_value());
  EXPECT_EQ(item.entry_path(), home.config_home() / "autostart/VOLKEN.desktop");
  auto text = read_file(item.entry_path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\nName=VOLKEN\n"), std::string::npos);
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/VOLKEN.app/Contents/MacOS/VOLKEN\"\n"), std::string::npos);
  EXPECT_EQ(item.status(), Status::Enabled);

  ASSERT_TRUE(item.unregister_item().has_value());
  EXPECT_EQ(item.status(), Status::NotRegistered);
  // A second unregister finds no file and must still succeed.
  EXPECT_TRUE(item.unregister_item().has_value());  // nothing left to remove
}

TEST_F(LoginItemTest, EntriesThatDoNotStartThisCopyAreNotEnabled) {
  MainApp item("VOLKEN", "/Applications/VOLKEN.app/Contents/MacOS/VOLKEN");
  const std::string exec = "Exec=\"/Applications/VOLKEN.app/Contents/MacOS/VOLKEN\"\n";
  struct Case {
    const char* name;
    std::string content;
    Status want;
  } cases[] = {
      {"other copy", "[Desktop Entry]\nExec=\"/tmp/VOLKEN.app/Contents/MacOS/VOLKEN\"\n", Status::NotRegistered},
      {"hidden", "[Desktop Entry]\n" + exec + "Hidden=true\n", Status::NotRegistered},
      {"switched off", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", Status::NotRegistered},
      {"exec in another group", "[Desktop Action x]\n" + exec, Status::NotRegistered},
      {"plain", "[Desktop Entry]\n" + exec, Status::Enabled},
  };
  // Each case overwrites the same entry file, so the cases do not depend on one another.
  for (const auto& c : cases) {
    write_file(item.entry_path(), c.content);
    EXPECT_EQ(item.status(), c.want) << c.name;
  }
}

TEST_F(LoginItemTest, ExecQuotingFollowsTheDesktopEntryRules) {
  // Quote, backquote and dollar gain two backslashes, the backslash becomes four, and the percent
  // sign is doubled.
  EXPECT_EQ(login_item::quote_exec_argument("/a b/$x`y\"z\\w%"), "\"/a b/\\\\$x\\\\`y\\\\\"z\\\\\\\\w%%\"");
  // Tab and line breaks become the string escapes, so the path stays one line and whole.
  EXPECT_EQ(login_item::quote_exec_argument("/a\tb\nc\rd"), "\"/a\\tb\\nc\\rd\"");
}

TEST_F(LoginItemTest, RegisterReportsAFolderThatCannotBeMade) {
  // A plain file at the folder's path makes create_directories fail.
  write_file(home.config_home() / "autostart", "a file where the folder should be");
  MainApp item("VOLKEN", "/x/VOLKEN.app/Contents/MacOS/VOLKEN");
  auto r = item.register_item();
  ASSERT_FALSE(r.has_value());
  // After the failed register, the entry path lies under a file, so it cannot be opened and reads
  // as NotRegistered.
  EXPECT_EQ(item.status(), Status::NotRegistered);
}
