// Claude token refresh against the fake token endpoint: when it runs, the
// back-off, and the write-back to each kind of source.
#include <sys/stat.h>

#include "claude_fixture.h"

using claude_test::answer;
using claude_test::ClaudeFixture;
using claude_test::g_now_ms;
using nlohmann::json;
using testsupport::read_file;
using testsupport::write_file;

namespace {

constexpr const char* kToken = "/v1/oauth/token";

class Refresh : public ClaudeFixture {
 protected:
  void SetUp() override {
    ClaudeFixture::SetUp();
    start_fake();
    ok_answer();
  }
  void ok_answer(const std::string& body = R"({"access_token":"new-at","refresh_token":"new-rt","expires_in":3600})") {
    script({{kToken, {answer(200, body)}}});
  }
  oauth::FullCreds creds(std::uint64_t expiry, const std::string& doc = R"({"accessToken":"old-at","refreshToken":"old-rt"})") {
    write_file(app_file(), doc);
    auto c = oauth::parse_full(doc);
    EXPECT_TRUE(c.has_value());
    c->expires_at_ms = expiry;
    c->source = oauth::FileSource{app_file()};
    return *c;
  }
  size_t token_requests() const { return requests(kToken).size(); }
  std::optional<std::string> refresh_logged(const oauth::FullCreds& c, bool force, std::string* err) {
    testing::internal::CaptureStderr();
    auto t = oauth::attempt_refresh(c, force);
    *err = testing::internal::GetCapturedStderr();
    return t;
  }
  std::uint64_t now_s() const { return g_now_ms / 1000; }
};

TEST_F(Refresh, WhenDue) {
  const std::uint64_t now = g_now_ms;
  const std::uint64_t minute = 60'000;
  struct Row {
    const char* name;
    std::uint64_t expiry;
    bool force;
    bool requests;
  };
  const std::vector<Row> rows = {
      {"unknown expiry, unforced", 0, false, false},
      {"unknown expiry, forced", 0, true, true},
      {"31 minutes ahead", now + 31 * minute, false, false},
      {"31 minutes ahead, forced", now + 31 * minute, true, true},
      {"29 minutes ahead", now + 29 * minute, false, true},
      {"already past", now - minute, false, true},
  };
  for (const auto& r : rows) {
    size_t before = token_requests();
    std::string err;
    auto t = refresh_logged(creds(r.expiry), r.force, &err);
    EXPECT_EQ(token_requests() - before, r.requests ? 1u : 0u) << r.name;
    EXPECT_EQ(t, r.requests ? std::optional<std::string>("new-at") : std::nullopt) << r.name;
  }
  // No refresh token: nothing to trade.
  auto c = creds(0, R"({"accessToken":"old-at"})");
  size_t before = token_requests();
  EXPECT_EQ(oauth::attempt_refresh(c, true), std::nullopt);
  EXPECT_EQ(token_requests(), before);
}

TEST_F(Refresh, RequestForm) {
  auto c = creds(0, R"({"accessToken":"old-at","refreshToken":"r/t+1","scopes":["user:inference","user:profile"]})");
  std::string err;
  ASSERT_EQ(refresh_logged(c, true, &err), "new-at");
  c.scopes.clear();
  refresh_logged(c, true, &err);
  auto reqs = requests(kToken);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["body"],
            "grant_type=refresh_token&refresh_token=r%2Ft%2B1&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e"
            "&scope=user%3Ainference+user%3Aprofile");
  EXPECT_EQ(reqs[1]["body"],
            "grant_type=refresh_token&refresh_token=r%2Ft%2B1&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e");
  std::map<std::string, std::string> headers;
  for (const auto& h : reqs[0]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "claude-cli/2.1.162");
  EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
}

TEST_F(Refresh, RateLimitBackoffDoublesToAnHour) {
  auto c = creds(0);
  auto play = [&](int status, const std::string& body = "") {
    script({{kToken, {answer(status, body)}}});
    std::string err;
    refresh_logged(c, true, &err);
    // Let the back-off pass before the next answer.
    std::uint64_t until = oauth::REFRESH_BACKOFF_UNTIL;
    std::uint64_t waited = until - now_s();
    g_now_ms = until * 1000;
    return std::make_pair(err, waited);
  };
  std::vector<std::string> logged;
  for (int i = 0; i < 6; ++i) {
    auto [err, waited] = play(429);
    logged.push_back(err);
    EXPECT_EQ(waited, std::min<std::uint64_t>(300u << i, 3600)) << i;
  }
  EXPECT_EQ(logged[0], "[oauth] refresh rate-limited (429); backing off 5m so it can recover\n");
  EXPECT_EQ(logged[1], "[oauth] refresh rate-limited (429); backing off 10m so it can recover\n");
  EXPECT_EQ(logged[2], "[oauth] refresh rate-limited (429); backing off 20m so it can recover\n");
  EXPECT_EQ(logged[3], "[oauth] refresh rate-limited (429); backing off 40m so it can recover\n");
  EXPECT_EQ(logged[4], "[oauth] refresh rate-limited (429); backing off 60m so it can recover\n");
  EXPECT_EQ(logged[5], "[oauth] refresh rate-limited (429); backing off 60m so it can recover\n");

  // A rejection between two 429s keeps the streak; a success resets it.
  auto [rejected, rejected_wait] = play(401);
  EXPECT_EQ(rejected, "[oauth] refresh token rejected; Claude Code likely holds a newer one\n");
  EXPECT_EQ(rejected_wait, 300u);
  EXPECT_EQ(play(429).first, "[oauth] refresh rate-limited (429); backing off 60m so it can recover\n");
  ok_answer();
  std::string err;
  EXPECT_EQ(refresh_logged(c, true, &err), "new-at");
  EXPECT_EQ(oauth::REFRESH_BACKOFF_UNTIL, 0u);
  EXPECT_EQ(play(429).first, "[oauth] refresh rate-limited (429); backing off 5m so it can recover\n");
}

TEST_F(Refresh, BackingOffBlocksEvenForced) {
  auto c = creds(0);
  oauth::REFRESH_BACKOFF_UNTIL = now_s() + 1;
  EXPECT_EQ(oauth::attempt_refresh(c, true), std::nullopt);
  EXPECT_EQ(token_requests(), 0u);
  g_now_ms = (now_s() + 1) * 1000;
  std::string err;
  EXPECT_EQ(refresh_logged(c, true, &err), "new-at");
}

TEST_F(Refresh, FailedAnswers) {
  struct Row {
    const char* name;
    nlohmann::json answer;
    std::string line;
    std::uint64_t backoff;
  };
  const std::vector<Row> rows = {
      {"invalid_grant", answer(400, R"({"error":"invalid_grant"})"),
       "[oauth] refresh token rejected; Claude Code likely holds a newer one\n", 300},
      {"401", answer(401, "{}"), "[oauth] refresh token rejected; Claude Code likely holds a newer one\n", 300},
      {"500", answer(500, "secret body"), "[oauth] refresh failed: refresh status 500\n", 120},
      {"no expires_in", answer(200, R"({"access_token":"x"})"),
       "[oauth] refresh failed: refresh response missing required fields\n", 120},
      {"expires_in 0", answer(200, R"({"access_token":"x","expires_in":0})"),
       "[oauth] refresh failed: refresh response missing required fields\n", 120},
      {"expires_in float", answer(200, R"({"access_token":"x","expires_in":3600.5})"),
       "[oauth] refresh failed: refresh response missing required fields\n", 120},
      {"empty access token", answer(200, R"({"access_token":"","expires_in":5})"),
       "[oauth] refresh failed: refresh response missing required fields\n", 120},
  };
  auto c = creds(0);
  for (const auto& r : rows) {
    oauth::REFRESH_BACKOFF_UNTIL = 0;
    script({{kToken, {r.answer}}});
    std::string err;
    EXPECT_EQ(refresh_logged(c, true, &err), std::nullopt) << r.name;
    EXPECT_EQ(err, r.line) << r.name;
    EXPECT_EQ(oauth::REFRESH_BACKOFF_UNTIL, now_s() + r.backoff) << r.name;
    EXPECT_EQ(oauth::REFRESH_429_STREAK, 0u) << r.name;
  }
  // A body that is not JSON: the reader's description, without the body.
  oauth::REFRESH_BACKOFF_UNTIL = 0;
  script({{kToken, {answer(200, "access_token=leaked")}}});
  std::string err;
  EXPECT_EQ(refresh_logged(c, true, &err), std::nullopt);
  EXPECT_TRUE(err.starts_with("[oauth] refresh failed: refresh parse: ")) << err;
  EXPECT_EQ(err.find("leaked"), std::string::npos) << err;
  // No answer at all.
  oauth::REFRESH_BACKOFF_UNTIL = 0;
  claude_test::ScopedEnv dead("VOLKEN_CLAUDE_PLATFORM_URL", "http://127.0.0.1:1");
  EXPECT_EQ(refresh_logged(c, true, &err), std::nullopt);
  EXPECT_TRUE(err.starts_with("[oauth] refresh failed: refresh call: ")) << err;
  EXPECT_EQ(oauth::REFRESH_BACKOFF_UNTIL, now_s() + 120);
}

TEST_F(Refresh, AppFileWrittenBackSortedAndCompact) {
  auto c = creds(0, R"({"tokenType": "Bearer", "scopes": ["a"], "accessToken": "old-at", "refreshToken": "old-rt",
                        "expiresAt": "2023-11-14T22:13:20Z", "access_token": "snake"})");
  chmod(app_file().c_str(), 0600);
  ok_answer(R"({"access_token":"new-at","expires_in":3600})");
  std::string err;
  ASSERT_EQ(refresh_logged(c, true, &err), "new-at");
  EXPECT_EQ(err, "[oauth] token refreshed (rotated=false, expires_in=3600s)\n");
  EXPECT_EQ(read_file(app_file()).value_or(""),
            R"({"accessToken":"new-at","access_token":"snake","expiresAt":)" + std::to_string(g_now_ms + 3'600'000) +
                R"(,"refreshToken":"old-rt","scopes":["a"],"tokenType":"Bearer"})");
  struct stat st {};
  ASSERT_EQ(stat(app_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new file is read back as it was written.
  auto again = oauth::parse_full(*read_file(app_file()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->expires_at_ms, g_now_ms + 3'600'000);
}

TEST_F(Refresh, ClaudeCodeFileKeepsOtherMembers) {
  const std::string doc = R"({"mcpOAuth":{"z":1,"a":2},"claudeAiOauth":{"accessToken":"old-at","refreshToken":"old-rt","expiresAt":1,"subscriptionType":"pro"}})";
  write_file(code_file(), doc);
  auto c = *oauth::parse_full(doc);
  c.source = oauth::FileSource{code_file()};
  std::string err;
  ASSERT_EQ(refresh_logged(c, false, &err), "new-at");
  EXPECT_EQ(err, "[oauth] token refreshed (rotated=true, expires_in=3600s)\n");
  EXPECT_EQ(read_file(code_file()).value_or(""),
            R"({"claudeAiOauth":{"accessToken":"new-at","expiresAt":)" + std::to_string(g_now_ms + 3'600'000) +
                R"(,"refreshToken":"new-rt","subscriptionType":"pro"},"mcpOAuth":{"a":2,"z":1}})");
}

TEST_F(Refresh, KeychainWriteBack) {
  const std::string doc = R"({"claudeAiOauth":{"accessToken":"old-at","refreshToken":"old-rt"}})";
  auto c = *oauth::parse_full(doc);
  c.source = oauth::KeychainSource{oauth::kClaudeCodeKeychainService, "me"};
  std::string err;
  ASSERT_EQ(refresh_logged(c, true, &err), "new-at");
  auto stored = kc.get(oauth::kClaudeCodeKeychainService, "me");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, R"({"claudeAiOauth":{"accessToken":"new-at","expiresAt":)" + std::to_string(g_now_ms + 3'600'000) +
                         R"(,"refreshToken":"new-rt"}})");

  // Unknown account: the write-back fails, the new token is still used.
  c.source = oauth::KeychainSource{oauth::kVolkenKeychainService, std::nullopt};
  EXPECT_EQ(refresh_logged(c, true, &err), "new-at");
  EXPECT_EQ(err, "[oauth] refresh ok but writeback failed: no account for keychain writeback\n");
  EXPECT_EQ(oauth::REFRESH_BACKOFF_UNTIL, 0u);

  kc.write_error = "collection locked";
  c.source = oauth::KeychainSource{oauth::kVolkenKeychainService, "default"};
  EXPECT_EQ(refresh_logged(c, true, &err), "new-at");
  EXPECT_EQ(err, "[oauth] refresh ok but writeback failed: keychain write failed: collection locked\n");
}

TEST_F(Refresh, FileWriteBackFailure) {
  auto c = creds(0);
  c.source = oauth::FileSource{dir / "no-such-dir/creds.json"};
  std::string err;
  EXPECT_EQ(refresh_logged(c, true, &err), "new-at");
  EXPECT_EQ(err, "[oauth] refresh ok but writeback failed: write " + (dir / "no-such-dir/creds.json").string() +
                     ": No such file or directory (os error 2)\n");
}

}  // namespace
