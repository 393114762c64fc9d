// Claude token refresh against the fake token endpoint: when it runs, the
// back-off, and the write-back to each kind of source.
#include <sys/stat.h>

#include <random>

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

// The outdated snake-case twin of the access token goes with the write-back.
TEST_F(Refresh, AppFileWrittenBackSortedAndCompact) {
  auto c = creds(0, R"({"tokenType": "Bearer", "scopes": ["a"], "accessToken": "old-at", "refreshToken": "old-rt",
                        "expiresAt": "2023-11-14T22:13:20Z", "access_token": "snake"})");
  chmod(app_file().c_str(), 0600);
  ok_answer(R"({"access_token":"new-at","expires_in":3600})");
  std::string err;
  ASSERT_EQ(refresh_logged(c, true, &err), "new-at");
  EXPECT_EQ(err, "[oauth] token refreshed (rotated=false, expires_in=3600s)\n");
  EXPECT_EQ(read_file(app_file()).value_or(""),
            R"({"accessToken":"new-at","expiresAt":)" + std::to_string(g_now_ms + 3'600'000) +
                R"(,"refreshToken":"old-rt","scopes":["a"],"tokenType":"Bearer"})");
  struct stat st {};
  ASSERT_EQ(stat(app_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new file is read back as it was written.
  auto again = oauth::parse_full(*read_file(app_file()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->expires_at_ms, g_now_ms + 3'600'000);
}

// Generated records in every form the readers take (camel or snake case or
// both spellings of a member, at the root or inside "claudeAiOauth", expiry
// as a number, ISO text or a seconds digit string, "scope" or "scopes"),
// stored in each kind of source: after the write-back, the credential
// loader and the signed-in check both read the new tokens, the rest of the
// record stays as it was, and no member is left in two spellings.
TEST_F(Refresh, WriteBackReadsBackThroughEveryReader) {
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto token = [&](const char* stem) {
    static const std::vector<std::string> tails = {"", "/+=", "~!#", "\\\"q", "-._"};
    return std::string(stem) + std::to_string(rng() % 100000) + tails[pick(static_cast<int>(tails.size()))];
  };
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"accessToken", "access_token"}, {"refreshToken", "refresh_token"}, {"expiresAt", "expires_at"}};
  for (int round = 0; round < 300; ++round) {
    json record = json::object();
    const bool snake_first = pick(2) == 1;
    for (size_t m = 0; m < pairs.size(); ++m) {
      json value;
      if (m == 0) value = token("at");
      else if (m == 1) value = token("rt");
      else {
        switch (pick(3)) {
          case 0: value = 1'700'000'000'000ULL + rng() % 1000; break;
          case 1: value = "2023-11-14T22:13:20." + std::to_string(100 + pick(900)) + "Z"; break;
          default: value = std::to_string(1'600'000'000 + rng() % 100'000'000); break;
        }
      }
      // The access token is always there; the others may be missing.
      int form = m == 0 ? pick(3) : pick(4);
      if (form == 0) record[snake_first ? pairs[m].second : pairs[m].first] = value;
      else if (form == 1) record[snake_first ? pairs[m].first : pairs[m].second] = value;
      else if (form == 2) {
        record[pairs[m].first] = value;
        record[pairs[m].second] = m == 2 ? json(5) : json("stale");
      }
    }
    switch (pick(3)) {
      case 0: record["scopes"] = {"user:inference", " user:profile "}; break;
      case 1: record["scope"] = "user:inference  user:profile"; break;
      default: break;
    }
    if (pick(2) == 1) record["tokenType"] = "Bearer";
    const bool nested = pick(2) == 1;
    json doc = nested ? json{{"claudeAiOauth", record}, {"mcpOAuth", {{"k", 1}}}} : record;
    const std::string text = pick(2) == 1 ? doc.dump(2) : doc.dump();
    SCOPED_TRACE(text);

    std::filesystem::remove(app_file());
    std::filesystem::remove(code_file());
    (void)kc.delete_password(oauth::kVolkenKeychainService, "me");
    const int kind = pick(3);
    if (kind == 0) write_file(app_file(), text);
    else if (kind == 1) write_file(code_file(), text);
    else kc.put(oauth::kVolkenKeychainService, "me", text);

    auto before = oauth::discover_credentials();
    ASSERT_TRUE(before.has_value()) << before.error();
    const std::string at = token("new-at"), rt = token("new-rt");
    const std::uint64_t expiry = 1'800'000'000'000ULL + rng() % 1000;
    auto stored = oauth::write_back(*before, at, rt, expiry);
    ASSERT_TRUE(stored.has_value()) << stored.error();

    auto after = oauth::discover_credentials();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->access_token, at);
    EXPECT_EQ(after->refresh_token, rt);
    EXPECT_EQ(after->expires_at_ms, expiry);
    EXPECT_EQ(after->scopes, before->scopes);
    EXPECT_EQ(after->target_key, before->target_key);
    EXPECT_EQ(after->source, before->source);
    auto signed_in = oauth::read_token_from_default_path();
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_EQ(*signed_in, at);

    // Only the three members changed, each in one spelling.
    json written = after->document;
    json& got = nested ? written["claudeAiOauth"] : written;
    json want = record;
    for (const auto& [camel, snake] : pairs) {
      EXPECT_FALSE(got.contains(camel) && got.contains(snake)) << camel;
      got.erase(camel);
      got.erase(snake);
      want.erase(camel);
      want.erase(snake);
    }
    EXPECT_EQ(got, want);
    if (nested) {
      EXPECT_EQ(written["mcpOAuth"], doc["mcpOAuth"]);
    }
  }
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

// The system keychain with a stand-in `security` on PATH: the item read
// through the tool is written back through it (the secret on its standard
// input, never among its arguments), so the next refresh trades the rotated
// token.
class SecurityToolRefresh : public Refresh {
 protected:
  void SetUp() override {
    Refresh::SetUp();
    keychain::install(nullptr);
    env.push_back(std::make_unique<claude_test::ScopedEnv>("SECURITY_FAKE_STORE", (dir / "items.json").string()));
    env.push_back(std::make_unique<claude_test::ScopedEnv>("SECURITY_FAKE_ARGS", (dir / "args.log").string()));
    // No Secret Service to fall back on: the session's bus leads nowhere.
    tool("");
    ok_answer(R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})");
  }
  // The stand-in, with `before` run first (it may end the call).
  void tool(const std::string& before) {
    testsupport::write_script(dir / "bin/security", "#!/bin/sh\n" + before + "exec /usr/bin/python3 " +
                                                        std::string(VOLKEN_FAKES_DIR) + "/security_tool.py \"$@\"\n");
  }
  void item(const std::string& account, const std::string& secret) {
    write_file(dir / "items.json",
               json::array({{{"service", oauth::kClaudeCodeKeychainService}, {"account", account}, {"secret", secret}}})
                   .dump());
  }
  std::string refresh_from_keychain() {
    auto c = oauth::discover_credentials();
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return "";
    std::string err;
    EXPECT_EQ(refresh_logged(*c, true, &err), "at-2");
    return err;
  }
};

TEST_F(SecurityToolRefresh, RotatedTokenGoesBackThroughTheTool) {
  item("me", R"({"claudeAiOauth":{"accessToken":"at-1","refreshToken":"rt-1","scopes":["user:inference"]},"x":1})");
  EXPECT_EQ(refresh_from_keychain(), "[oauth] token refreshed (rotated=true, expires_in=3600s)\n");
  EXPECT_EQ(refresh_from_keychain(), "[oauth] token refreshed (rotated=false, expires_in=3600s)\n");
  auto reqs = requests(kToken);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["body"].get<std::string>().find("&refresh_token=rt-1&"), std::string::npos) << reqs[0]["body"];
  EXPECT_NE(reqs[1]["body"].get<std::string>().find("&refresh_token=rt-2&"), std::string::npos) << reqs[1]["body"];
  auto items = json::parse(*read_file(dir / "items.json"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["account"], "me");
  EXPECT_EQ(json::parse(items[0]["secret"].get<std::string>()),
            json::parse(R"({"claudeAiOauth":{"accessToken":"at-2","refreshToken":"rt-2","expiresAt":)" +
                        std::to_string(g_now_ms + 3'600'000) + R"(,"scopes":["user:inference"]},"x":1})"));
  auto args = read_file(dir / "args.log").value_or("");
  EXPECT_NE(args.find("\n-i\n"), std::string::npos) << args;
  for (const char* secret : {"at-2", "rt-2", "claudeAiOauth"}) EXPECT_EQ(args.find(secret), std::string::npos) << args;
}

TEST_F(SecurityToolRefresh, WriteBackTheToolCannotMakeIsReported) {
  struct Row {
    const char* name;
    std::string account;
    std::string before;  // shell run ahead of the stand-in
    std::string error;
  };
  const std::vector<Row> rows = {
      {"account the tool's line cannot hold", "a\"b", "", "the security tool cannot name this item"},
      {"interactive mode that stores nothing", "me", "[ \"$1\" = -i ] && cat >/dev/null && exit 0\n",
       "security did not store the item"},
      {"interactive mode that fails", "me", "[ \"$1\" = -i ] && echo secret-echo >&2 && exit 3\n",
       "security exit exit status: 3"},
  };
  for (const auto& r : rows) {
    item(r.account, R"({"accessToken":"at-1","refreshToken":"rt-1"})");
    tool(r.before);
    EXPECT_EQ(refresh_from_keychain(), "[oauth] refresh ok but writeback failed: keychain write failed: " + r.error + "\n")
        << r.name;
    EXPECT_EQ(json::parse(*read_file(dir / "items.json"))[0]["secret"], R"({"accessToken":"at-1","refreshToken":"rt-1"})")
        << r.name;
  }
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
