// The shared text routines: UTF-8 replacement and trimming.

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "platform/utf8.h"

namespace {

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
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
  }
}

TEST(Trim, UnicodeSpacesGoInvalidBytesStay) {
  EXPECT_EQ(text::trim(" \t\xc2\xa0 tok\xe3\x80\x80\r\n"), "tok");
  EXPECT_EQ(text::trim("\xff tok \xff"), "\xff tok \xff");
  EXPECT_EQ(text::trim(" \xe2\x80\x83 "), "");
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(text::ascii_lower("AA:BB:0f VOLKEN Setup"), "aa:bb:0f volken setup");
  EXPECT_EQ(text::ascii_lower("\xc3\x89\xff"), "\xc3\x89\xff");
}

}  // namespace
