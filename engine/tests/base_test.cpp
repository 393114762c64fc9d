// The base layer: the checked whole-file read, the writes, the home lookup,
// log escaping and the one reader of decimal numbers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/digits.h"
#include "base/files.h"
#include "base/log.h"
#include "link/ble.h"
#include "link/payload.h"
#include "platform/home.h"
#include "runtime/merge.h"
#include "sources/oauth.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace {

using testsupport::TempDir;

TEST(FilesRead, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  testsupport::write_file(dir / "ok", "abc");
  testsupport::write_file(dir / "big", std::string(101, 'x'));
  testsupport::write_file(dir / "exact", std::string(100, 'x'));
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "folder", dir / "link-to-folder");

  EXPECT_EQ(files::read(dir / "ok", 100).value_or("?"), "abc");
  EXPECT_EQ(files::read(dir / "exact", 100).value_or("?").size(), 100u);
  struct Case {
    const char* name;
    int code;
    const char* text;
  };
  const Case refused[] = {
      {"big", EFBIG, "File too large (os error 27)"},
      {"folder", EISDIR, "Is a directory (os error 21)"},
      {"link-to-folder", EISDIR, "Is a directory (os error 21)"},
      // A FIFO with no writer would block a plain open; it is refused at once.
      {"fifo", EINVAL, "Invalid argument (os error 22)"},
      {"missing", ENOENT, "No such file or directory (os error 2)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = files::read(dir / c.name, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(FilesRead, FileWithoutSizeIsStillCapped) {
  // /proc files report size 0 and still have content.
  auto whole = files::read("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_NE(whole->find("Name:"), std::string::npos);
  auto capped = files::read("/proc/self/status", 10);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().code, EFBIG);
}

TEST(FilesReplace, KeepsModeReplacesLinksAndLeavesNoTemporary) {
  TempDir dir;
  testsupport::write_file(dir / "file", "old");
  ::chmod((dir / "file").c_str(), 0600);
  ASSERT_TRUE(files::replace(dir / "file", "new content").has_value());
  EXPECT_EQ(testsupport::read_file(dir / "file").value_or(""), "new content");
  EXPECT_EQ(std::filesystem::status(dir / "file").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A link in the file's place is replaced by the new file; what it points
  // to is left as it was.
  testsupport::write_file(dir / "target", "outside");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(files::replace(dir / "link", "mine").has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(testsupport::read_file(dir / "link").value_or(""), "mine");
  EXPECT_EQ(testsupport::read_file(dir / "target").value_or(""), "outside");

  // A named temporary file is made afresh: a link or a FIFO under its name
  // is neither written through nor waited on.
  std::filesystem::create_symlink(dir / "target", dir / "progress.tmp");
  ASSERT_TRUE(files::replace(dir / "progress", "1", "progress.tmp").has_value());
  ASSERT_EQ(::mkfifo((dir / "progress.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(files::replace(dir / "progress", "2", "progress.tmp").has_value());
  EXPECT_EQ(testsupport::read_file(dir / "progress").value_or(""), "2");
  EXPECT_EQ(testsupport::read_file(dir / "target").value_or(""), "outside");

  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4);  // file, target, link, progress

  auto missing_parent = files::replace(dir / "no" / "file", "x");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().code, ENOENT);
}

TEST(FilesWriteInPlace, WritesRegularFilesAndNeverWaitsOnAFifoOrFollowsALink) {
  TempDir dir;
  testsupport::write_file(dir / "f", "a longer old content");
  ASSERT_TRUE(files::write_in_place(dir / "f", "new").has_value());
  EXPECT_EQ(testsupport::read_file(dir / "f").value_or(""), "new");
  ASSERT_TRUE(files::write_in_place(dir / "created", "x").has_value());

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(files::write_in_place(dir / "fifo", "x").error().code, ENXIO);  // no reader: would block
  int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(files::write_in_place(dir / "fifo", "x").error().code, EINVAL);  // a reader: still not a file
  ::close(reader);
  EXPECT_EQ(files::write_in_place(dir / "folder", "x").error().code, EISDIR);

  // A link is refused, also one to a regular file or to nothing yet.
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink(dir / "not-yet", dir / "dangling");
  EXPECT_EQ(files::write_in_place(dir / "link", "x").error().code, ELOOP);
  EXPECT_EQ(files::write_in_place(dir / "dangling", "x").error().code, ELOOP);
  EXPECT_EQ(testsupport::read_file(dir / "f").value_or(""), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));
}

TEST(Home, EnvironmentFirstThenUserDatabase) {
  testsupport::TestHome test_home;  // gives back HOME as it was
  test_home.set("HOME", "/some/home");
  test_home.apply();
  EXPECT_EQ(home::folder().value_or(""), "/some/home");
  EXPECT_EQ(files::support_dir(), "/some/home/Library/Application Support/VOLKEN");
  EXPECT_EQ(files::snapshot_cache_file(), "/some/home/.config/zentrakeep/snapshot-cache.json");
  ::setenv("HOME", "", 1);
  auto from_db = home::folder();
  ASSERT_TRUE(from_db.has_value());  // the test account has a home in the user database
  EXPECT_FALSE(from_db->empty());
}

TEST(LogOutside, NoInputCanForgeALine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"batopt\nvolken: forged", "batopt\\nvolken: forged"},
      {std::string("a\0b\r\x1b[2Jc", 9), "a\\0b\\r\\u{1b}[2Jc"},
      {"tab\there \\ back", "tab\\there \\\\ back"},
      {"\x7f \xc2\x85 \xe2\x80\xa8", "\\u{7f} \\u{85} \\u{2028}"},
      {"caf\xc3\xa9 \xff\xe2\x82", "caf\xc3\xa9 \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logs::outside(c.in), c.out);
    EXPECT_EQ(logs::outside(c.in).find('\n'), std::string::npos);
  }
}

// Every reader of a number in a text goes through digits::, so all of them
// agree on what is a number: the reset minutes of the payload, the reset
// instant of the glitch guard, a credential's expiry (seconds below 10^11,
// milliseconds from there, 0 for unknown) and the unit's uptime.
TEST(Digits, EveryCallerReadsTheSameNumbers) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  using U = std::optional<std::uint64_t>;
  using S = std::optional<std::int64_t>;
  const struct Case {
    std::string text;
    S signed_value;
    U unsigned_value;
    U minutes;        // payload::resets_at_to_minutes at Unix time 0
    S reset;          // merge::parse_reset_unix
    std::uint64_t expiry_ms;  // oauth::expiry_from_json of the text as a JSON string
    U uptime;         // ble::uptime_of
  } cases[] = {
      {"120", 120, 120, 2, 120, 120'000, 120},
      {" +120\t\r\n", 120, 120, 2, 120, 120'000, 120},
      // Unicode spaces count as white space for every caller (the glitch
      // guard used to know only ASCII ones).
      {"\u00a0120\u3000", 120, 120, 2, 120, 120'000, 120},
      {"-120", -120, std::nullopt, 0, -120, 0, std::nullopt},
      {"100000000000", 100'000'000'000, 100'000'000'000, 1'666'666'666, 100'000'000'000, 100'000'000'000,
       100'000'000'000},
      {"9223372036854775807", kMax, 9223372036854775807ull, 153722867280912930, kMax, 9223372036854775807ull,
       9223372036854775807ull},
      {"-9223372036854775808", kMin, std::nullopt, 0, kMin, 0, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808ull, std::nullopt, std::nullopt,
       9223372036854775808ull, 9223372036854775808ull},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull, std::nullopt, std::nullopt,
       18446744073709551615ull, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"+-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {" \t", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"1 2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"\u0661\u0662", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},  // Arabic-Indic digits
      {std::string("12\0", 3), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
      {"12\xff", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(logs::outside(c.text));
    EXPECT_EQ(digits::signed_integer(c.text), c.signed_value);
    EXPECT_EQ(digits::unsigned_integer(c.text), c.unsigned_value);
    EXPECT_EQ(payload::resets_at_to_minutes(c.text, 0), c.minutes);
    EXPECT_EQ(merge::parse_reset_unix(c.text), c.reset);
    nlohmann::json as_json = c.text;
    EXPECT_EQ(oauth::expiry_from_json(&as_json), c.expiry_ms);
    EXPECT_EQ(ble::uptime_of(c.text), c.uptime);
  }
}

}  // namespace
