/*
 * Checks UsageSnapshot's JSON form. to_json writes all sixteen fields in a fixed order, with null
 * for unset or non-finite values. from_json reads either an object by field name or a
 * sixteen-element array by position, and rejects bad input with a message and a category. The last
 * test pins which fields has_data looks at.
 */
#include "sources/usage.h"

#include <gtest/gtest.h>

#include <cmath>

using usage::Source;
using usage::UsageSnapshot;

namespace {

// Every field of the empty snapshot is written as null, keys in this order with no spaces.
TEST(UsageSnapshot, EmptyWritesSixteenNullKeysInOrder) {
  EXPECT_EQ(usage::to_json(UsageSnapshot::empty()),
            R"({"source":null,"five_hour_percent":null,"five_hour_resets_at":null,"seven_day_percent":null,)"
            R"("seven_day_resets_at":null,"seven_day_opus_percent":null,"seven_day_opus_resets_at":null,)"
            R"("seven_day_sonnet_percent":null,"seven_day_sonnet_resets_at":null,"seven_day_code_percent":null,)"
            R"("seven_day_code_resets_at":null,"status":null,"extra_enabled":null,"extra_percent":null,)"
            R"("extra_balance":null,"extra_spent":null})");
  EXPECT_FALSE(UsageSnapshot::empty().has_data());
}

// 12.0 keeps its ".0", 0.1 is written in its shortest form, and NaN becomes null, which reads back
// as an absent value.
TEST(UsageSnapshot, WritesNumbersShortestAndNonFiniteAsNull) {
  UsageSnapshot s;
  s.source = Source::Codex;
  s.five_hour_percent = 12.0;
  s.seven_day_percent = 0.1;
  s.extra_percent = NAN;
  s.status = "pro \"plan\"";
  s.extra_enabled = false;
  auto j = usage::to_json(s);
  EXPECT_NE(j.find(R"("source":"Codex","five_hour_percent":12.0,)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("seven_day_percent":0.1,)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("status":"pro \"plan\"","extra_enabled":false,"extra_percent":null)"), std::string::npos) << j;
  auto back = usage::from_json(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->extra_percent.has_value());
}

TEST(UsageSnapshot, RoundTripsEveryField) {
  // Positional initialisation follows the same sixteen-field order as the JSON keys, so every
  // field is set.
  UsageSnapshot s{Source::Web, 1.5, "2026-01-01T00:00:00Z", 100.0, "1767225600", 3.25, "a", 4.0, "b",
                  5e-3, "c", "max", true, 77.7, "$5.00", "$1.25"};
  EXPECT_TRUE(s.has_data());
  auto back = usage::from_json(usage::to_json(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(UsageSnapshot, Reading) {
  struct Case {
    const char* name;
    std::string text;
    // Most cases are Data errors, so only the syntax and end-of-input cases give a category.
    const char* error;  // nullptr: reads
    json_strict::Category category = json_strict::Category::Data;
  };
  // Builds the text of a sixteen-null array without its closing bracket. nulls15 drops the last
  // ",null" (five characters), leaving fifteen.
  std::string nulls16 = "[null";
  for (int i = 1; i < 16; ++i) nulls16 += ",null";
  std::string nulls15 = nulls16.substr(0, nulls16.size() - 5);
  // Unknown keys are skipped however deeply nested, and a repeated key is an error. Source must
  // match a variant's case exactly, as a string or as a one-key object with a null value. One
  // element too many is a Syntax error, one too few a Data error.
  const Case cases[] = {
      {"empty object", "  {}", nullptr},
      {"unknown key skipped", R"({"version": {"deep": [1, {"x": null}]}, "status": "s"})", nullptr},
      {"sixteen nulls", nulls16 + "]", nullptr},
      {"integer percent", R"({"five_hour_percent": 5})", nullptr},
      {"source as unit object", R"({"source": {"Web": null}})", nullptr},
      {"duplicate status", R"({"status": "a", "status": "b"})", "duplicate field `status`"},
      {"wrong case source", R"({"source": "oauth"})", "unknown variant, expected one of `Oauth`, `Web`, `Codex`"},
      {"unit object with value", R"({"source": {"Web": 1}})", "invalid type: integer, expected unit variant"},
      {"fifteen elements", nulls15 + "]", "invalid length 15, expected struct UsageSnapshot with 16 elements"},
      {"seventeen elements", nulls16 + ",null]", "trailing characters", json_strict::Category::Syntax},
      {"string percent", R"({"seven_day_percent": "5"})", "invalid type: string, expected f64"},
      {"number status", R"({"status": 5})", "invalid type: integer, expected a string"},
      {"string flag", R"({"extra_enabled": "true"})", "invalid type: string, expected a boolean"},
      {"not a record", R"("x")", "invalid type: string, expected struct UsageSnapshot"},
      {"truncated", R"({"status": "a")", "EOF while parsing an object", json_strict::Category::Eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = usage::from_json(c.text);
    if (c.error == nullptr) {
      // If a case meant to read fails, its error text is shown.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().category, c.category);
    }
  }
  // The one-key object form reads as Web, and an integer percent reads as 5.0.
  auto web = usage::from_json(R"({"source": {"Web": null}, "five_hour_percent": 5})");
  EXPECT_EQ(web->source, Source::Web);
  EXPECT_EQ(web->five_hour_percent, 5.0);
  // Sixteen nulls read by position equal the empty snapshot.
  EXPECT_EQ(*usage::from_json(nulls16 + "]"), UsageSnapshot::empty());
}

// Source, status and extra percent do not count as data; one reset string in a window field does.
TEST(UsageSnapshot, HasDataLooksOnlyAtWindowFields) {
  UsageSnapshot s;
  s.source = Source::Oauth;
  s.status = "pro";
  s.extra_percent = 50.0;
  EXPECT_FALSE(s.has_data());
  s.seven_day_code_resets_at = "x";
  EXPECT_TRUE(s.has_data());
}

}  // namespace
