// The shared routines: UTF-8 replacement, trimming, the visible-ASCII test
// and the test time scales.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "platform/time_scale.h"
#include "platform/utf8.h"

namespace {

// is_valid must be true exactly when lossy left the input unchanged.
TEST(Utf8, OneReplacementPerMaximalSubpart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                           // a cut character: one replacement
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // two stray bytes: two
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
      {"\xf0\x9f\x98", "\xEF\xBF\xBD"},
  };
  // ED A0 80 gives three replacements: A0 is outside ED's 80..9F second-byte range, so ED alone is
  // bad, then A0 and 80 are stray continuation bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
  }
}

TEST(Trim, UnicodeSpacesGoInvalidBytesStay) {
  // C2 A0 (U+00A0) and E3 80 80 (U+3000) decode to spaces and are trimmed along with the ASCII
  // ones.
  EXPECT_EQ(text::trim(" \t\xc2\xa0 tok\xe3\x80\x80\r\n"), "tok");
  // FF decodes as U+FFFD, which is not space, so both ends stay.
  EXPECT_EQ(text::trim("\xff tok \xff"), "\xff tok \xff");
  // E2 80 83 is U+2003, inside 0x2000..0x200A, so everything is trimmed.
  EXPECT_EQ(text::trim(" \xe2\x80\x83 "), "");
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(text::ascii_lower("AA:BB:0f VOLKEN Setup"), "aa:bb:0f volken setup");
  EXPECT_EQ(text::ascii_lower("\xc3\x89\xff"), "\xc3\x89\xff");
}

TEST(VisibleAscii, OnlyBangToTilde) {
  EXPECT_TRUE(text::is_visible_ascii("!sk-ant_0.9~"));
  EXPECT_TRUE(text::is_visible_ascii(""));
  // The embedded NUL needs the explicit length 3; 7F and 1F fall outside 0x21..0x7E.
  const std::string bad_texts[] = {"a b", "a\tb", "a\x7f", "\xc3\xa9", std::string("a\0b", 3), "a\x1f"};
  for (const auto& bad : bad_texts)
    EXPECT_FALSE(text::is_visible_ascii(bad)) << bad;
}

TEST(TimeScale, OnlyAWholeNumberInZeroToOne) {
  const char* name = "VOLKEN_BASE_TEST_TIME_SCALE";
  unsetenv(name);
  EXPECT_EQ(time_scale::from_env(name), 1.0);
  const struct {
    const char* value;
    double want;
  } cases[] = {{"0.05", 0.05}, {"1", 1.0},   {"", 1.0},    {"0", 1.0},   {"-0.5", 1.0}, {"1.5", 1.0},
               {"0.1x", 1.0},  {"abc", 1.0}, {"nan", 1.0}, {"inf", 1.0}, {"1e-3", 0.001}};
  for (const auto& c : cases) {
    setenv(name, c.value, 1);
    EXPECT_EQ(time_scale::from_env(name), c.want) << c.value;
  }
  unsetenv(name);
}

}  // namespace
