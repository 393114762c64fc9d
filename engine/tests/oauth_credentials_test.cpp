// Claude credential discovery: record forms, expiry rules, unusable tokens,
// the order of the sources, the signed-in check that reads alike, and
// keychain items not fetched again while unchanged.
#include "claude_fixture.h"

using claude_test::ClaudeFixture;
using nlohmann::json;
using testsupport::write_file;

namespace {

TEST(ParseFull, RecordForms) {
  struct Row {
    const char* name;
    std::string text;
    std::string access;
    std::optional<std::string> refresh;
    std::uint64_t expiry;
    std::vector<std::string> scopes;
    std::optional<std::string> target;
  };
  const std::vector<Row> rows = {
      {"app file: root members, ISO expiry with Z",
       R"({"accessToken":"a1","refreshToken":"r1","expiresAt":"2023-11-14T22:13:20.123Z","tokenType":"Bearer","scopes":["user:inference"," user:profile ",""]})",
       "a1", "r1", 1'700'000'000'123ULL, {"user:inference", "user:profile"}, std::nullopt},
      {"Claude Code form",
       R"({"claudeAiOauth":{"accessToken":"a2","refreshToken":"r2","expiresAt":1700000000000,"scopes":["x",7,"y"]},"other":1})",
       "a2", "r2", 1'700'000'000'000ULL, {"x", "y"}, "claudeAiOauth"},
      {"snake-case keys, scope string split on blanks",
       R"({"access_token":"a3","refresh_token":"r3","expires_at":"1700000000","scope":"one  two"})", "a3", "r3",
       1'700'000'000'000ULL, {"one", "two"}, std::nullopt},
      {"thirteen digits are milliseconds", R"({"accessToken":"a","expiresAt":" +1700000000001 "})", "a", std::nullopt,
       1'700'000'000'001ULL, {}, std::nullopt},
      {"ten-digit number stays milliseconds", R"({"accessToken":"a","expiresAt":1700000000})", "a", std::nullopt,
       1'700'000'000ULL, {}, std::nullopt},
      {"float truncated", R"({"accessToken":"a","expiresAt":1234.9})", "a", std::nullopt, 1234, {}, std::nullopt},
      {"negative number", R"({"accessToken":"a","expiresAt":-5})", "a", std::nullopt, 0, {}, std::nullopt},
      {"huge float saturates", R"({"accessToken":"a","expiresAt":1e30})", "a", std::nullopt, UINT64_MAX, {}, std::nullopt},
      {"offset applied", R"({"accessToken":"a","expiresAt":"2023-11-15T00:13:20+02:00"})", "a", std::nullopt,
       1'700'000'000'000ULL, {}, std::nullopt},
      {"before the epoch", R"({"accessToken":"a","expiresAt":"1969-12-31T23:59:59Z"})", "a", std::nullopt, 0, {}, std::nullopt},
      {"digit string overflowing 64 bits", R"({"accessToken":"a","expiresAt":"99999999999999999999"})", "a",
       std::nullopt, 0, {}, std::nullopt},
      {"minus sign goes to the date test", R"({"accessToken":"a","expiresAt":"-100"})", "a", std::nullopt, 0, {}, std::nullopt},
      {"not a date", R"({"accessToken":"a","expiresAt":"tomorrow"})", "a", std::nullopt, 0, {}, std::nullopt},
      {"fraction cut toward the past", R"({"accessToken":"a","expiresAt":"2023-11-14T22:13:20.999999999999999Z"})",
       "a", std::nullopt, 1'700'000'000'999ULL, {}, std::nullopt},
      {"blank between date and time", R"({"accessToken":"a","expiresAt":"2023-11-14 22:13:20Z"})", "a",
       std::nullopt, 1'700'000'000'000ULL, {}, std::nullopt},
      {"empty refresh token is absent, scopes not an array falls to scope",
       R"({"accessToken":"a","refreshToken":"","scopes":"x","scope":"s1 s2"})", "a", std::nullopt, 0, {"s1", "s2"},
       std::nullopt},
  };
  for (const auto& r : rows) {
    auto c = oauth::parse_full(r.text);
    ASSERT_TRUE(c.has_value()) << r.name << ": " << c.error();
    EXPECT_EQ(c->access_token, r.access) << r.name;
    EXPECT_EQ(c->refresh_token, r.refresh) << r.name;
    EXPECT_EQ(c->expires_at_ms, r.expiry) << r.name;
    EXPECT_EQ(c->scopes, r.scopes) << r.name;
    EXPECT_EQ(c->target_key, r.target) << r.name;
  }
}

TEST(ParseFull, Failures) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"first key present but null wins", R"({"accessToken":null,"access_token":"a"})", "accessToken not found in credentials"},
      {"nested member that is a string", R"({"claudeAiOauth":"a","accessToken":"b"})", "accessToken not found in credentials"},
      {"empty token", R"({"accessToken":""})", "accessToken not found in credentials"},
      {"not an object", R"(["a"])", "accessToken not found in credentials"},
      {"not JSON", "{\"accessToken\":\"secret-token\",", "parse credentials: Eof at line 1, col 30"},
      {"garbage", "secret-token", "parse credentials: Syntax at line 1, col 1"},
      // A token that cannot go into a header as it is.
      {"CR LF in the access token", R"({"accessToken":"secret-token\r\nX-From-Refresh: 1"})",
       "accessToken in credentials is not visible ASCII"},
      {"blank in the access token", R"({"access_token":"secret-token x"})", "accessToken in credentials is not visible ASCII"},
      {"non-ASCII letter", "{\"accessToken\":\"secret-token\u00e9\"}", "accessToken in credentials is not visible ASCII"},
      {"DEL", R"({"claudeAiOauth":{"accessToken":"secret-token\u007f"}})", "accessToken in credentials is not visible ASCII"},
      {"tab in the refresh token", R"({"accessToken":"a","refreshToken":"secret-token\t"})",
       "refreshToken in credentials is not visible ASCII"},
      {"NUL in the snake-case refresh token", R"({"accessToken":"a","refresh_token":"secret-token\u0000"})",
       "refreshToken in credentials is not visible ASCII"},
  };
  for (const auto& r : rows) {
    auto c = oauth::parse_full(r.text);
    ASSERT_FALSE(c.has_value()) << r.name;
    EXPECT_EQ(c.error(), r.error) << r.name;
    EXPECT_EQ(c.error().find("secret-token"), std::string::npos) << r.name;
  }
}

class Discovery : public ClaudeFixture {};

TEST_F(Discovery, SourcesInOrder) {
  kc.put(oauth::kVolkenKeychainService, "default", R"({"accessToken":"from-app-item"})");
  kc.put(oauth::kClaudeCodeKeychainService, "me", R"({"claudeAiOauth":{"accessToken":"from-code-item"}})");
  write_file(code_file(), R"({"claudeAiOauth":{"accessToken":"from-code-file"}})");

  // 1: the app file wins.
  write_file(app_file(), R"({"accessToken":"from-app-file"})");
  auto c = oauth::discover_credentials();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->access_token, "from-app-file");
  EXPECT_EQ(c->source, oauth::CredSource(oauth::FileSource{app_file()}));

  // An unreadable app file is reported and skipped: 2, the app's item.
  write_file(app_file(), "not json");
  testing::internal::CaptureStderr();
  c = oauth::discover_credentials();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[oauth] ignoring unreadable VOLKEN Claude credentials at " + app_file().string() +
                ": parse credentials: Syntax at line 1, col 2\n");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->access_token, "from-app-item");
  EXPECT_EQ(c->source, oauth::CredSource(oauth::KeychainSource{oauth::kVolkenKeychainService, "default"}));

  // A missing app file is skipped silently; an item whose secret does not
  // parse is passed over: 3, Claude Code's item.
  std::filesystem::remove(app_file());
  kc.delete_password(oauth::kVolkenKeychainService, "default");
  kc.put(oauth::kVolkenKeychainService, "default", "  \n");
  testing::internal::CaptureStderr();
  c = oauth::discover_credentials();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->access_token, "from-code-item");
  EXPECT_EQ(c->target_key, "claudeAiOauth");
  EXPECT_EQ(c->source, oauth::CredSource(oauth::KeychainSource{oauth::kClaudeCodeKeychainService, "me"}));

  // 4: Claude Code's file.
  kc.read_error = "item not found";
  c = oauth::discover_credentials();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->access_token, "from-code-file");
  EXPECT_EQ(c->source, oauth::CredSource(oauth::FileSource{code_file()}));
}

TEST_F(Discovery, NothingFound) {
  kc.read_error = "security exit exit status: 44: not found";
  auto c = oauth::discover_credentials();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "read " + code_file().string() + ": No such file or directory (os error 2)");

  auto t = oauth::read_token_from_default_path();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(),
            "no Claude Code credentials found (keychain: VOLKEN Claude OAuth: security exit exit status: 44: not found; "
            "Claude Code-credentials: security exit exit status: 44: not found; file: read " +
                code_file().string() + ": No such file or directory (os error 2))");

  // A Claude Code file that is not UTF-8, or has no token.
  write_file(code_file(), "{\"accessToken\":\"\xff\"}");
  EXPECT_EQ(oauth::discover_credentials().error(), "read " + code_file().string() + ": stream did not contain valid UTF-8");
  write_file(code_file(), R"({"claudeAiOauth":{}})");
  EXPECT_EQ(oauth::discover_credentials().error(), "accessToken not found in credentials");

  // Folders in place of both files: read errors that say so, for discovery
  // and for the signed-in check alike.
  std::filesystem::remove(code_file());
  std::filesystem::create_directories(code_file());
  std::filesystem::create_directories(app_file());
  const std::string is_dir = "read " + code_file().string() + ": Is a directory (os error 21)";
  EXPECT_EQ(oauth::discover_credentials().error(), is_dir);
  EXPECT_TRUE(oauth::read_token_from_default_path().error().ends_with("; file: " + is_dir + ")"));
}

TEST_F(Discovery, NoHomeFolder) {
  // With HOME empty the account's home from the user database is used.
  claude_test::ScopedEnv h("HOME", "");
  auto p = oauth::volken_credentials_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->string().ends_with("/Library/Application Support/VOLKEN/claude_oauth.json"));
}

// The poll and the signed-in check read a record alike.
TEST_F(Discovery, SignedInCheckAgreesWithThePoll) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> token;
  };
  const std::vector<Row> rows = {
      {"both spellings: the first key wins", R"({"accessToken":"a","access_token":"b"})", "a"},
      {"nested record beside a root token", R"({"claudeAiOauth":{"accessToken":"n"},"accessToken":"r"})", "n"},
      {"empty token", R"({"accessToken":""})", std::nullopt},
      {"wrong type", R"({"accessToken":5})", std::nullopt},
      {"CR LF", R"({"accessToken":"a\r\nX: 1"})", std::nullopt},
      {"expired still counts", R"({"accessToken":"e","expiresAt":1})", "e"},
  };
  kc.read_error = "locked";
  for (const auto& r : rows) {
    write_file(code_file(), r.text);
    auto polled = oauth::discover_credentials();
    auto signed_in = oauth::read_token_from_default_path();
    EXPECT_EQ(polled.has_value(), r.token.has_value()) << r.name;
    EXPECT_EQ(signed_in.has_value(), r.token.has_value()) << r.name;
    if (polled && signed_in) {
      EXPECT_EQ(polled->access_token, *r.token) << r.name;
      EXPECT_EQ(*signed_in, *r.token) << r.name;
    }
  }
}

// A keychain item that is too large or holds no usable record is not fetched
// again until it changes; a usable one is read at every walk.
TEST_F(Discovery, KeychainItemIsNotFetchedAgainWhileUnchanged) {
  write_file(code_file(), R"({"accessToken":"file"})");
  struct Row {
    const char* name;
    std::string secret;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"too large", R"({"accessToken":")" + std::string(keychain::kMaxSecret, 'x') + R"("})", keychain::kTooLarge},
      {"CR LF", R"({"accessToken":"a\r\nX: 1"})", "accessToken in credentials is not visible ASCII"},
      {"not JSON", "{", "parse credentials: Eof at line 1, col 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kc.delete_password(oauth::kVolkenKeychainService, "default");
    kc.put(oauth::kVolkenKeychainService, "default", r.secret);
    int before = kc.reads();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(oauth::discover_credentials().value().access_token, "file");
      EXPECT_EQ(oauth::read_token_from_default_path().value(), "file");
    }
    EXPECT_EQ(kc.reads(), before + 1);
    // The item changes: read again, and now it is usable; kept the same
    // way while it stays unchanged, with its account for the write-back.
    ASSERT_TRUE(kc.write_password(oauth::kVolkenKeychainService, "default", R"({"accessToken":"item"})").has_value());
    EXPECT_EQ(oauth::read_token_from_default_path().value(), "item");
    auto creds = oauth::discover_credentials();
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(creds->access_token, "item");
    auto* source = std::get_if<oauth::KeychainSource>(&creds->source);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->account, "default");
    EXPECT_EQ(kc.reads(), before + 2);
  }
  // The signed-in check's failure names the refusal.
  kc.delete_password(oauth::kVolkenKeychainService, "default");
  kc.put(oauth::kVolkenKeychainService, "default", "{");
  std::filesystem::remove(code_file());
  EXPECT_NE(oauth::read_token_from_default_path().error().find(
                "VOLKEN Claude OAuth: parse credentials: Eof at line 1, col 1; Claude Code-credentials: "),
            std::string::npos);
}

TEST_F(Discovery, SignedInCheckUsesEverySource) {
  kc.read_error = "locked";
  write_file(code_file(), R"({"claudeAiOauth":{"accessToken":"file"}})");
  EXPECT_EQ(oauth::read_token_from_default_path(), "file");
  kc.read_error.reset();
  kc.put(oauth::kClaudeCodeKeychainService, std::nullopt, R"({"accessToken":"kc"})");
  EXPECT_EQ(oauth::read_token_from_default_path(), "kc");
  write_file(app_file(), R"({"accessToken":"app","expiresAt":1})");
  EXPECT_EQ(oauth::read_token_from_default_path(), "app");
}

// Reads through the `security` stand-in with the real system keychain.
TEST_F(Discovery, KeychainThroughSecurityTool) {
  keychain::install(nullptr);
  testsupport::write_script(dir / "bin/security", R"(#!/bin/sh
if [ "$3" = "VOLKEN Claude OAuth" ]; then echo "security: item not found" >&2; exit 44; fi
if [ "$4" = "-w" ]; then printf '  {"claudeAiOauth":{"accessToken":"tool-token"}}  \n'; exit 0; fi
printf 'attributes:\r\n    "acct"<blob>="claude-user"\r\n'
)");
  auto c = oauth::discover_credentials();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->access_token, "tool-token");
  EXPECT_EQ(c->source, oauth::CredSource(oauth::KeychainSource{oauth::kClaudeCodeKeychainService, "claude-user"}));
  EXPECT_EQ(oauth::read_keychain_password(oauth::kVolkenKeychainService).error(),
            "security exit exit status: 44: security: item not found");

  testsupport::write_script(dir / "bin/security", "#!/bin/sh\nprintf ' \\n'\n");
  EXPECT_EQ(oauth::read_keychain_password("x").error(), "keychain entry empty");
}

}  // namespace
