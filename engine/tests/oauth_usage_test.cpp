// The Claude usage request and its mapping: the process gate, the answers
// of the usage endpoint, and the refresh and retry after a refused token.
#include "claude_fixture.h"

using claude_test::answer;
using claude_test::ClaudeFixture;
using claude_test::g_now_ms;
using nlohmann::json;
using testsupport::write_file;
using usage::UsageSnapshot;

namespace {

constexpr const char* kUsage = "/api/oauth/usage";
constexpr const char* kToken = "/v1/oauth/token";

TEST(SnapshotFromUsageJson, Mapping) {
  auto s = oauth::snapshot_from_usage_json(json::parse(R"({
    "five_hour": {"utilization": 37, "resets_at": "2025-01-01T05:00:00.123+00:00"},
    "seven_day": {"used_percentage": 12.5, "resets_at": null, "reset_at": -1700000000},
    "seven_day_opus": {"used_percentage": "40", "resetsAt": ""},
    "seven_day_omelette": {"usedPercent": 3, "reset_at": 1.5, "resetsAt": "x"},
    "status": "pro",
    "extra_usage": {"is_enabled": true, "monthly_limit": 5000, "used_credits": 1234}
  })"));
  EXPECT_EQ(s.source, usage::Source::Oauth);
  EXPECT_EQ(s.five_hour_percent, 37.0);
  EXPECT_EQ(s.five_hour_resets_at, "2025-01-01T05:00:00.123+00:00");
  EXPECT_EQ(s.seven_day_percent, 12.5);
  EXPECT_EQ(s.seven_day_resets_at, "-1700000000");
  EXPECT_EQ(s.seven_day_opus_percent, std::nullopt);
  EXPECT_EQ(s.seven_day_opus_resets_at, "");
  EXPECT_EQ(s.seven_day_sonnet_percent, std::nullopt);
  EXPECT_EQ(s.seven_day_sonnet_resets_at, std::nullopt);
  EXPECT_EQ(s.seven_day_code_percent, 3.0);
  EXPECT_EQ(s.seven_day_code_resets_at, "x");
  EXPECT_EQ(s.status, "pro");
  EXPECT_EQ(s.extra_enabled, true);
  EXPECT_DOUBLE_EQ(s.extra_percent.value_or(-1), 24.68);
  EXPECT_EQ(s.extra_spent, "$12.34 spent");
  EXPECT_EQ(s.extra_balance, std::nullopt);
}

TEST(SnapshotFromUsageJson, ExtraUsageAndOddAnswers) {
  struct Row {
    const char* name;
    std::string answer;
    std::optional<bool> enabled;
    std::optional<double> percent;
    std::optional<std::string> spent;
  };
  const std::vector<Row> rows = {
      {"zero limit", R"({"extra_usage":{"monthly_limit":0,"used_credits":10}})", std::nullopt, std::nullopt, "$0.10 spent"},
      {"utilization without limit", R"({"extra_usage":{"utilization":50}})", std::nullopt, 50.0, std::nullopt},
      {"limit without credits", R"({"extra_usage":{"is_enabled":"yes","monthly_limit":100}})", std::nullopt, std::nullopt,
       "$0.00 spent"},
      {"not an object", R"({"extra_usage":[1]})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    auto s = oauth::snapshot_from_usage_json(json::parse(r.answer));
    EXPECT_EQ(s.extra_enabled, r.enabled) << r.name;
    EXPECT_EQ(s.extra_percent, r.percent) << r.name;
    EXPECT_EQ(s.extra_spent, r.spent) << r.name;
  }
  UsageSnapshot only_source;
  only_source.source = usage::Source::Oauth;
  for (const char* body : {"[1,2]", "42", "\"x\"", R"({"five_hour":7,"status":1})"})
    EXPECT_EQ(oauth::snapshot_from_usage_json(json::parse(body)), only_source) << body;
}

class Poll : public ClaudeFixture {
 protected:
  void SetUp() override {
    ClaudeFixture::SetUp();
    start_fake();
    claude_running(true);
    // Expires in an hour: no refresh before the first request.
    write_file(app_file(), R"({"accessToken":"at-1","refreshToken":"rt-1","expiresAt":)" +
                               std::to_string(g_now_ms + 3'600'000) + "}");
  }
  std::expected<UsageSnapshot, http::Failure> poll_quiet() {
    testing::internal::CaptureStderr();
    auto r = oauth::poll();
    stderr_text = testing::internal::GetCapturedStderr();
    return r;
  }
  std::string stderr_text;
};

const std::string kUsageBody = R"({"five_hour":{"utilization":37,"resets_at":"2025-01-01T05:00:00Z"}})";
const std::string kRefreshed = R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})";

TEST_F(Poll, NoClaudeProcessReadsNothing) {
  claude_running(false);
  std::filesystem::remove(app_file());
  kc.read_error = "must not be read";
  auto r = poll_quiet();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, UsageSnapshot::empty());
  EXPECT_TRUE(requests().empty());
  // Nor when pgrep cannot be run at all.
  claude_test::ScopedEnv path("PATH", (dir / "empty").string());
  EXPECT_EQ(oauth::poll().value_or(UsageSnapshot{usage::Source::Web}), UsageSnapshot::empty());
}

TEST_F(Poll, SuccessSendsTheHeadersInOrder) {
  script({{kUsage, {answer(200, kUsageBody)}}});
  auto r = poll_quiet();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->five_hour_percent, 37.0);
  auto reqs = requests(kUsage);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  std::vector<std::vector<std::string>> mine;
  for (const auto& h : reqs[0]["headers"]) {
    std::string name = h[0];
    if (name != "Host" && name != "Accept-Encoding") mine.push_back({name, h[1]});
  }
  EXPECT_EQ(mine, (std::vector<std::vector<std::string>>{{"Authorization", "Bearer at-1"},
                                                         {"anthropic-version", "2023-06-01"},
                                                         {"anthropic-beta", "oauth-2025-04-20"},
                                                         {"Accept", "application/json"},
                                                         {"User-Agent", "claude-cli/2.1.162"}}));
  EXPECT_TRUE(requests(kToken).empty());
}

TEST_F(Poll, RefusedTokenRefreshedAndRetried) {
  script({{kUsage, {answer(401, "{}"), answer(200, kUsageBody)}}, {kToken, {answer(200, kRefreshed)}}});
  auto r = poll_quiet();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->five_hour_percent, 37.0);
  auto reqs = requests(kUsage);
  ASSERT_EQ(reqs.size(), 2u);
  auto auth = [](const json& req) {
    for (const auto& h : req["headers"])
      if (h[0] == "Authorization") return h[1].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(auth(reqs[0]), "Bearer at-1");
  EXPECT_EQ(auth(reqs[1]), "Bearer at-2");
  EXPECT_EQ(stderr_text, "[oauth] token refreshed (rotated=true, expires_in=3600s)\n");
  // The refreshed tokens are on disk for the next poll.
  auto again = oauth::discover_credentials();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->access_token, "at-2");
  EXPECT_EQ(again->refresh_token, "rt-2");
}

TEST_F(Poll, ExpiringTokenRefreshedFirst) {
  write_file(app_file(), R"({"accessToken":"at-1","refreshToken":"rt-1","expiresAt":1})");
  script({{kUsage, {answer(200, kUsageBody)}}, {kToken, {answer(200, kRefreshed)}}});
  ASSERT_TRUE(poll_quiet().has_value());
  EXPECT_EQ(requests(kToken).size(), 1u);
  EXPECT_EQ(requests(kUsage)[0]["headers"].dump().find("Bearer at-2") != std::string::npos, true);
}

TEST_F(Poll, ErrorTexts) {
  const std::string expired_401 =
      "Anthropic token expired and auto-refresh did not succeed \u2014 usually the refresh endpoint is briefly "
      "rate-limited; it recovers on its own (oauth/usage: /api/oauth/usage status 401)";
  struct Row {
    const char* name;
    json script;
    bool backing_off;
    std::string error;
    long status;  // what decides the rate-limit pause: only 429 starts it
  };
  const std::vector<Row> rows = {
      {"401 while the refresh backs off", {{kUsage, {answer(401, "")}}}, true, expired_401, 401},
      {"403 and the refresh is refused",
       {{kUsage, {answer(403, "")}}, {kToken, {answer(400, "invalid_grant")}}},
       false,
       "Anthropic token expired and auto-refresh did not succeed \u2014 usually the refresh endpoint is briefly "
       "rate-limited; it recovers on its own (oauth/usage: /api/oauth/usage status 403)",
       403},
      {"401, refreshed, 429 on the retry",
       {{kUsage, {answer(401, ""), answer(429, "")}}, {kToken, {answer(200, kRefreshed)}}},
       false,
       "Anthropic usage endpoint rate-limited (429) right after a token refresh; meter will pause before retrying "
       "(/api/oauth/usage status 429)",
       429},
      {"401, refreshed, 500 on the retry",
       {{kUsage, {answer(401, ""), answer(500, "")}}, {kToken, {answer(200, kRefreshed)}}},
       false,
       expired_401,
       401},
      {"429", {{kUsage, {answer(429, "")}}}, false,
       "Anthropic usage endpoint rate-limited (429); meter will pause before retrying (/api/oauth/usage status 429)", 429},
      {"404", {{kUsage, {answer(404, "")}}}, false,
       "anthropic usage unavailable (oauth/usage: /api/oauth/usage status 404)", 404},
      // "429" in the text of another failure is not a rate limit.
      {"unreadable body, error at column 429", {{kUsage, {answer(200, std::string(428, ' ') + "x")}}}, false,
       "anthropic usage unavailable (oauth/usage: /api/oauth/usage parse: expected value at line 1 column 429)", 0},
  };
  for (const auto& r : rows) {
    oauth::REFRESH_BACKOFF_UNTIL = r.backing_off ? g_now_ms / 1000 + 100 : 0;
    write_file(app_file(), R"({"accessToken":"at-1","refreshToken":"rt-1","expiresAt":)" +
                               std::to_string(g_now_ms + 3'600'000) + "}");
    script(r.script);
    start_fake();
    auto got = poll_quiet();
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().text, r.error) << r.name;
    EXPECT_EQ(got.error().status, r.status) << r.name;
  }
}

TEST_F(Poll, UnreadableBodies) {
  script({{kUsage, {answer(200, "<html>token at-1</html>")}}});
  auto r = poll_quiet();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("anthropic usage unavailable (oauth/usage: /api/oauth/usage parse: "))
      << r.error().text;
  EXPECT_EQ(r.error().text.find("at-1"), std::string::npos);

  script({{kUsage, {answer(200, "[1]")}}});
  auto arr = poll_quiet();
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(*arr, UsageSnapshot{usage::Source::Oauth});

  claude_test::ScopedEnv dead("VOLKEN_ANTHROPIC_API_URL", "http://127.0.0.1:1");
  auto down = poll_quiet();
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().text.starts_with("anthropic usage unavailable (oauth/usage: /api/oauth/usage call: "))
      << down.error().text;
}

TEST_F(Poll, NoCredential) {
  std::filesystem::remove(app_file());
  kc.read_error = "not found";
  auto r = poll_quiet();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "read " + code_file().string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
