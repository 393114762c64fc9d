#include "link/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using usage::Source;
using usage::UsageSnapshot;

namespace {

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

TEST(Payload, PercentConversion) {
  struct Case {
    std::optional<double> in;
    std::uint32_t out;
  } cases[] = {
      {std::nullopt, 0}, {100.4, 100}, {99.5, 100}, {49.5, 50}, {0.5, 1},  {0.49, 0},
      {-3.0, 0},         {-0.0, 0},    {NAN, 0},    {INFINITY, 100},        {-INFINITY, 0}, {42.0, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? std::to_string(*c.in) : "absent");
    EXPECT_EQ(payload::percent_to_u32(c.in), c.out);
  }
}

TEST(Payload, ResetMinutes) {
  struct Case {
    const char* text;
    std::int64_t now;
    std::optional<std::uint64_t> minutes;
  } cases[] = {
      {"1767226200", kNow, 10},
      {"1767226200", kNow + 541, 0},        // one second after 600 s before it
      {"  +1767226200\t", kNow, 10},
      {"1767225659", kNow, 0},              // 59 s ahead
      {"1767225660", kNow, 1},              // 60 s ahead
      {"-5", kNow, 0},
      {"+-5", kNow, std::nullopt},
      {"99999999999999999999", kNow, std::nullopt},  // overflows: not an integer, not a date
      {"9223372036854775807", std::numeric_limits<std::int64_t>::min(), 153722867280912930},
      {"2026-01-01T01:00:30Z", kNow, 60},
      {"2026-01-01T01:00:30", kNow, std::nullopt},
      {"2026-01-01", kNow, std::nullopt},
      {"", kNow, std::nullopt},
      {"   ", kNow, std::nullopt},
      {"2026-01-01T02:00:00+01:00", kNow, 60},
      {"2025-12-31T23:00:00-01:00", kNow, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(payload::resets_at_to_minutes(c.text, c.now), c.minutes);
  }
}

TEST(Payload, BothEmptyGivesDefaultsInWireOrder) {
  auto p = payload::from_dual_snapshot(UsageSnapshot::empty(), UsageSnapshot::empty(), kNow);
  EXPECT_EQ(payload::to_bytes(p),
            R"({"s":0,"sr":0,"w":0,"wr":0,"st":"unknown","ok":false,"op":0,"opr":0,"opok":false,)"
            R"("son":0,"sonr":0,"sonok":false,"cd":0,"cdr":0,"cdok":false,"x":0,"xb":"","xs":"",)"
            R"("xon":false,"cs":0,"csr":0,"cw":0,"cwr":0,"cst":"unknown","cok":false,"cx":0,"cxb":"",)"
            R"("cxs":"","cxon":false})");
}

TEST(Payload, FillsBothProvidersAndKeepsPerModelZero) {
  UsageSnapshot claude;
  claude.source = Source::Oauth;
  claude.five_hour_percent = 42.4;
  claude.five_hour_resets_at = "2026-01-01T03:10:00Z";
  claude.seven_day_percent = 17.0;
  claude.seven_day_opus_percent = 80.0;
  claude.seven_day_sonnet_percent = 80.0;
  claude.seven_day_code_resets_at = "2026-01-02T00:00:00Z";
  claude.status = "pro";
  claude.extra_enabled = true;
  claude.extra_percent = 12.5;
  claude.extra_balance = "€5.00 left";
  UsageSnapshot codex;
  codex.source = Source::Codex;
  codex.seven_day_resets_at = "1767229200";
  codex.status = "plus";
  codex.extra_balance = "12.5 credits";
  auto p = payload::from_dual_snapshot(claude, codex, kNow);
  EXPECT_EQ(p.s, 42u);
  EXPECT_EQ(p.sr, 190u);
  EXPECT_EQ(p.w, 17u);
  EXPECT_EQ(p.st, "pro");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.op + p.son + p.cd + p.opr + p.sonr + p.cdr, 0u);
  EXPECT_FALSE(p.opok || p.sonok || p.cdok);
  EXPECT_EQ(p.x, 13u);
  EXPECT_EQ(p.xb, "€5.00 left");
  EXPECT_TRUE(p.xon);
  EXPECT_EQ(p.cwr, 60u);
  EXPECT_TRUE(p.cok);
  EXPECT_EQ(p.cst, "plus");
  EXPECT_EQ(p.cxb, "12.5 credits");
  EXPECT_FALSE(p.cxon);
  // Non-ASCII stays UTF-8 on the wire.
  EXPECT_NE(payload::to_bytes(p).find("\"xb\":\"€5.00 left\""), std::string::npos);
}

TEST(Payload, OkNeedsSourceAndAWindow) {
  UsageSnapshot s;
  s.source = Source::Oauth;
  s.status = "pro";
  s.extra_percent = 50;
  EXPECT_FALSE(payload::snapshot_to_quad(s, kNow).ok);
  UsageSnapshot no_source;
  no_source.five_hour_percent = 10;
  EXPECT_FALSE(payload::snapshot_to_quad(no_source, kNow).ok);
  s.seven_day_sonnet_resets_at = "x";
  EXPECT_TRUE(payload::snapshot_to_quad(s, kNow).ok);
}

TEST(Payload, TextsCutOnCharacterBoundaries) {
  struct Case {
    std::string status, status_out, balance, balance_out;
  } cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno", std::string(23, 'b'), std::string(23, 'b')},
      {std::string(14, 'a') + "é", std::string(14, 'a'), std::string(24, 'b'), std::string(23, 'b')},
      {"", "", std::string(21, 'c') + "€", std::string(21, 'c')},
      {"\xff\xfe", "\xff\xfe", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    UsageSnapshot s;
    s.status = c.status;
    s.extra_balance = c.balance;
    EXPECT_EQ(payload::snapshot_to_quad(s, kNow).status, c.status_out);
    EXPECT_EQ(payload::snapshot_to_extra(s).balance, c.balance_out);
  }
  // Invalid UTF-8 from a source is written replaced, never thrown on.
  UsageSnapshot bad;
  bad.status = "\xff";
  EXPECT_NE(payload::to_bytes(payload::from_dual_snapshot(bad, bad, kNow)).find("\"st\":\"\xEF\xBF\xBD\""),
            std::string::npos);
}

TEST(Payload, PrettyFormLayout) {
  nlohmann::ordered_json doc;
  doc["payload"] = payload::to_json_value(payload::from_dual_snapshot(UsageSnapshot::empty(), UsageSnapshot::empty(), 0));
  std::string text = doc.dump(2);
  EXPECT_TRUE(text.starts_with("{\n  \"payload\": {\n    \"s\": 0,\n    \"sr\": 0,\n")) << text;
  EXPECT_TRUE(text.ends_with(",\n    \"cxon\": false\n  }\n}")) << text;
}

}  // namespace
