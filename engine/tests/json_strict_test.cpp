/*
 * Tests the strict JSON reader and the helpers built on its tree. A failed parse gives a category,
 * a fixed message and a line and column. Nesting is capped at exactly 128 levels, and error text
 * never echoes the input. The tree keeps duplicate keys, separate integer, unsigned and floating
 * forms, and end positions. read_struct maps an object or array onto slots in the order of a
 * field-name list. The req_ and opt_ readers then check each slot's type and range, taking the
 * document as well so that a missing field can be placed at a position.
 */
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <string>

using json_strict::Category;

namespace {

// Expected outcome of one failed parse; lines count from 1, and an empty text fails at column 0.
struct ErrorCase {
  const char* name;
  std::string text;
  Category category;
  const char* message;
  std::size_t line, column;
};

// The column counts the bytes read on that line when the error is found. So `{"a": tru }` fails at
// 10, on the space that cuts the literal short, and `[tru` fails at 4 where input ends. 129
// opening brackets fail at column 129, the bracket that opens the 129th level.
TEST(JsonStrict, ParseErrorsHaveCategoryAndPosition) {
  // The NUL cases build std::string with an explicit length, so the zero byte and the bytes after
  // it reach the parser.
  const ErrorCase cases[] = {
      {"empty", "", Category::Eof, "EOF while parsing a value", 1, 0},
      {"unclosed object", "{\"a\":1", Category::Eof, "EOF while parsing an object", 1, 6},
      {"unclosed list", "[1,\n2", Category::Eof, "EOF while parsing a list", 2, 1},
      {"cut literal", "[tru", Category::Eof, "EOF while parsing a list", 1, 4},
      {"cut string", "{\"ab", Category::Eof, "EOF while parsing a string", 1, 4},
      {"bad literal", "{\"a\": tru }", Category::Syntax, "expected value", 1, 10},
      {"trailing", "{} x", Category::Syntax, "trailing characters", 1, 4},
      // A NUL byte does not end the text: everything after the value counts.
      {"NUL after value", std::string("{\"type\":\"ping\"}\0junk", 20), Category::Syntax, "trailing characters", 1, 16},
      {"NUL after space", std::string("[1]\n \0", 6), Category::Syntax, "trailing characters", 2, 2},
      {"NUL inside list", std::string("[1,\0 2]", 7), Category::Syntax, "expected value", 1, 4},
      {"invalid utf-8", "\"ab\xff\"", Category::Syntax, "invalid unicode code point", 1, 4},
      {"lone surrogate", "\"\\ud800x\"", Category::Syntax, "invalid unicode code point", 1, 8},
      {"control char", "\"a\tb\"", Category::Syntax,
       "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"number overflow", "[1e400]", Category::Syntax, "number out of range", 1, 7},
      {"too deep", std::string(129, '[') + std::string(129, ']'), Category::Syntax, "recursion limit exceeded", 1, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json_strict::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, c.category);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(JsonStrict, DepthLimitIsExactAndErrorsNeverQuoteInput) {
  // 128 levels parse, so together with the 129-level failure above the limit is exactly 128.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json_strict::parse(ok).has_value());

  // A secret in the text must not come back in any error text.
  for (const std::string text : {"{\"token\": sk-SECRET}", "\"sk-SECRET", "[\"sk-SECRET\" 1]", "{\"sk-SECRET\":1}x"}) {
    // Each text fails at a different point: inside a value, in an unterminated string, at a
    // missing comma, and on trailing bytes. None of the messages may contain the marker text.
    auto r = json_strict::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string().find("SECRET"), std::string::npos) << r.error().to_string();
  }
}

TEST(JsonStrict, TreeKeepsDuplicatesNumberFormsAndPositions) {
  // Both "a" members are kept in order. 18446744073709551615 does not fit i64, so it gets the
  // Unsigned kind.
  auto r = json_strict::parse("{\"a\": 1,\n \"a\": -2, \"b\": 18446744073709551615, \"c\": 1.5, \"d\": [true, null]}");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->members.size(), 5u);
  EXPECT_EQ(r->members[0].value.kind, json_strict::Value::Kind::Integer);
  EXPECT_EQ(r->members[1].value.integer, -2);
  // The second line is ` "a": -2,`, so the key ends after its closing quote at column 4 and the
  // number ends at column 8, before the comma.
  EXPECT_EQ(r->members[1].key_end.line, 2u);
  EXPECT_EQ(r->members[1].key_end.column, 4u);
  // A number's position is just after its last digit, not after the byte
  // that ended it.
  EXPECT_EQ(r->members[1].value.end.column, 8u);
  EXPECT_EQ(r->members[2].value.kind, json_strict::Value::Kind::Unsigned);
  EXPECT_EQ(r->members[3].value.floating, 1.5);
  EXPECT_EQ(r->find("d")->items.size(), 2u);
  // find returns the first member with the key, so the earlier value 1 wins over -2.
  EXPECT_EQ(r->find("a")->integer, 1);
}

TEST(JsonStrict, StructReadingObjectAndArrayForms) {
  // Slot indices follow this list: (*f)[0] is name and (*f)[1] is count.
  static constexpr std::string_view kFields[] = {"name", "count"};
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // By default an object may order its fields freely and hold unknown ones. An array supplies
  // fields by position, and an extra element reports "trailing characters".
  const Case cases[] = {
      {"object", R"({"count": 3, "other": {"x": [1]}, "name": "n"})", nullptr},
      {"array", R"(["n", 3])", nullptr},
      {"duplicate", R"({"name": "n", "name": "m"})", "duplicate field `name`"},
      {"short array", R"(["n"])", "invalid length 1, expected struct Thing with 2 elements"},
      {"long array", R"(["n", 3, 4])", "trailing characters"},
      {"scalar", "5", "invalid type: integer, expected struct Thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json_strict::parse(c.text);
    ASSERT_TRUE(doc.has_value());
    auto f = json_strict::read_struct(*doc, "Thing", kFields);
    if (c.error == nullptr) {
      ASSERT_TRUE(f.has_value()) << f.error().message;
      EXPECT_EQ(*json_strict::req_string((*f)[0], *doc, "name"), "n");
      EXPECT_EQ(*json_strict::req_u64((*f)[1], *doc, "count"), 3u);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message, c.error);
    }
  }

  auto doc = json_strict::parse(R"({"name": 1, "extra": true})");
  // With Unknown::Reject any key outside kFields fails the whole read.
  auto f = json_strict::read_struct(*doc, "Thing", kFields, json_strict::Unknown::Reject);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "unknown field, expected one of `name` or `count`");
  f = json_strict::read_struct(*doc, "Thing", kFields);
  EXPECT_EQ(json_strict::req_string((*f)[0], *doc, "name").error().message, "invalid type: integer, expected a string");
  auto missing = json_strict::req_u64((*f)[1], *doc, "count");
  EXPECT_EQ(missing.error().message, "missing field `count`");
  EXPECT_EQ(missing.error().category, Category::Data);
  // Column 26 is the closing brace of the 26-byte text, the end of the object where the missing
  // field was expected.
  EXPECT_EQ(missing.error().column, 26u);
}

TEST(JsonStrict, ScalarReadersCheckTypeAndRange) {
  // 9223372036854775808 is one past the i64 maximum, so only the u64 reader accepts it.
  auto doc = json_strict::parse(R"([-1, 2.5, "s", true, null, 9223372036854775808])");
  const auto& v = doc->items;
  // A negative integer is the right type but an invalid value for u64, while a float is the wrong
  // type for i64; the two get different wordings.
  EXPECT_EQ(json_strict::opt_u64(&v[0]).error().message, "invalid value: integer, expected u64");
  EXPECT_EQ(*json_strict::opt_i64(&v[0]), -1);
  EXPECT_EQ(json_strict::opt_i64(&v[1]).error().message, "invalid type: floating point, expected i64");
  EXPECT_EQ(*json_strict::opt_f64(&v[0]), -1.0);
  EXPECT_EQ(json_strict::opt_bool(&v[2]).error().message, "invalid type: string, expected a boolean");
  EXPECT_EQ(*json_strict::opt_bool(&v[3]), true);
  // A null element and a null pointer both give an empty optional rather than an error.
  EXPECT_FALSE(json_strict::opt_string(&v[4])->has_value());
  EXPECT_FALSE(json_strict::opt_string(nullptr)->has_value());
  EXPECT_EQ(json_strict::opt_i64(&v[5]).error().message, "invalid value: integer, expected i64");
  EXPECT_EQ(*json_strict::opt_u64(&v[5]), 9223372036854775808ull);
}

TEST(JsonStrict, UnitVariantForms) {
  static constexpr std::string_view kNames[] = {"A", "B", "C"};
  struct Case {
    const char* text;
    int index;  // -1: error
    const char* error;
  };
  // A variant is either a bare string or a one-key object whose value is null. Names match
  // case-sensitively, and a second key fails with "expected value".
  const Case cases[] = {
      {R"("B")", 1, nullptr},
      {R"({"C": null})", 2, nullptr},
      {R"("b")", -1, "unknown variant, expected one of `A`, `B`, `C`"},
      {R"({"C": 1})", -1, "invalid type: integer, expected unit variant"},
      {R"({"C": null, "A": null})", -1, "expected value"},
      {"3", -1, "invalid type: integer, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json_strict::parse(c.text);
    auto r = json_strict::unit_variant(*doc, kNames);
    if (c.index >= 0) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(JsonStrict, ParseFileReportsIo) {
  // The second argument is a size cap. A missing file gives the Io category rather than a parse
  // error.
  auto r = json_strict::parse_file("/nonexistent/dir/file.json", 1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, Category::Io);
  EXPECT_STREQ(r.error().category_word(), "Io");
}

}  // namespace
