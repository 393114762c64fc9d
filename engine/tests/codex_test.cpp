#include "sources/codex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_script;

namespace {

// Parses strictly, then maps. A parse failure is reported with the offending text, but the
// dereference below still runs, so every text passed in must be well-formed JSON.
usage::UsageSnapshot map(const std::string& text) {
  auto doc = json_strict::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return codex::snapshot_from_wham(*doc);
}

// Windows are placed by limit_window_seconds, not by position: 18000 s goes to the session slot
// and 604800 s to weekly, whichever of primary or secondary holds it. When both windows are
// weekly, primary takes weekly (1.0) and secondary lands in session (2.0). A lone 3600 s window
// goes to weekly. Reset times are kept as the digits given, even -5, and camel-case keys are read
// the same as snake case.
TEST(CodexWham, WindowAssignment) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<double> session, weekly;
    std::optional<std::string> session_reset, weekly_reset;
  };
  // Cases with no reset_at expect nullopt, so an absent reset is never filled in.
  const Case cases[] = {
      {"in place",
       R"({"rate_limit":{"primary_window":{"used_percent":12,"reset_at":1767225600,"limit_window_seconds":18000},
           "secondary_window":{"used_percent":40.5,"limit_window_seconds":604800}}})",
       12.0, 40.5, "1767225600", std::nullopt},
      {"swapped, camel case",
       R"({"rateLimit":{"primaryWindow":{"usedPercent":40.5,"limitWindowSeconds":604800},
           "secondaryWindow":{"usedPercent":12,"resetAt":1767225600,"limitWindowSeconds":18000}}})",
       12.0, 40.5, "1767225600", std::nullopt},
      {"both weekly: primary is weekly",
       R"({"rate_limit":{"primary_window":{"used_percent":1,"limit_window_seconds":604800},
           "secondary_window":{"used_percent":2,"limit_window_seconds":604800}}})",
       2.0, 1.0, std::nullopt, std::nullopt},
      {"only secondary five-hour",
       R"({"rate_limit":{"secondary_window":{"used_percent":3,"limit_window_seconds":18000}}})", 3.0, std::nullopt,
       std::nullopt, std::nullopt},
      {"only secondary hourly",
       R"({"rate_limit":{"secondary_window":{"used_percent":3,"reset_at":-5,"limit_window_seconds":3600}}})",
       std::nullopt, 3.0, std::nullopt, "-5"},
  };
  // SCOPED_TRACE adds the case name to any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = map(c.answer);
    EXPECT_EQ(s.source, usage::Source::Codex);
    EXPECT_EQ(s.five_hour_percent, c.session);
    EXPECT_EQ(s.seven_day_percent, c.weekly);
    EXPECT_EQ(s.five_hour_resets_at, c.session_reset);
    EXPECT_EQ(s.seven_day_resets_at, c.weekly_reset);
  }
}

// Each case fails the typed reading: a fractional reset_at (1767225600.0), both plan spellings at
// once, a body that is not an object, and an error body. None yields usage data or a status. A
// readable credits object still comes through, as in case one, where has_credits true and "12.5"
// give "12.5 credits".
TEST(CodexWham, TypedReadingFailureKeepsCredits) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<bool> enabled;
    std::optional<std::string> balance;
  };
  const Case cases[] = {
      {"fractional reset",
       R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":5,"reset_at":1767225600.0}},
           "credits":{"has_credits":true,"balance":"12.5"}})",
       true, "12.5 credits"},
      {"both spellings", R"({"plan_type":"plus","planType":"pro","credits":{"balance":12.5}})", std::nullopt,
       std::nullopt},
      {"not an object", R"("hello")", std::nullopt, std::nullopt},
      {"error body", R"({"error":{"message":"boom"}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = map(c.answer);
    EXPECT_EQ(s.source, usage::Source::Codex);
    EXPECT_FALSE(s.has_data());
    EXPECT_FALSE(s.status.has_value());
    EXPECT_EQ(s.extra_enabled, c.enabled);
    EXPECT_EQ(s.extra_balance, c.balance);
  }
  // planType alone is accepted and becomes the status line.
  EXPECT_EQ(map(R"({"planType":"pro"})").status, "pro");
}

// Errors carry a category and a position: a numeric last_refresh fails as Data at col 18, empty
// input as Eof at col 0, and a repeated OPENAI_API_KEY as Data at col 38. Unknown keys such as
// "other" are ignored, and a null access_token is allowed when an API key is present.
TEST(CodexAuth, Parsing) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"tokens", R"({"tokens":{"access_token":"a","account_id":"id","refresh_token":"r"},"other":1})", nullptr},
      {"api key only", R"({"tokens":{"access_token":null},"OPENAI_API_KEY":"k"})", nullptr},
      {"number last_refresh", "{\"last_refresh\": 5}", "parse codex auth: Data at line 1, col 18"},
      {"empty", "", "parse codex auth: Eof at line 1, col 0"},
      {"string tokens", R"({"tokens":"x"})", "parse codex auth: Data at line 1, col 13"},
      {"duplicate", R"({"OPENAI_API_KEY":"a","OPENAI_API_KEY":"b"})", "parse codex auth: Data at line 1, col 38"},
      {"not json", "{nope}", "parse codex auth: Syntax at line 1, col 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = codex::parse_auth_from_json(c.text);
    if (c.error == nullptr) {
      // The text after << is only built when the check fails, so error() is read only when there
      // is an error.
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // ASSERT stops the case here, so error() is never read from a successful result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A JSON null access_token becomes an empty optional rather than an empty string.
  auto a = codex::parse_auth_from_json(R"({"tokens":{"access_token":null},"OPENAI_API_KEY":"k"})");
  EXPECT_FALSE(a->access_token.has_value());
  EXPECT_EQ(a->api_key, "k");
}

// The real binary in "codex-once" mode against a local usage endpoint.
class CodexOnce : public ::testing::Test {
 protected:
  // Every test starts with a running codex process and a 200 answer holding only a five-hour
  // window. The fake is started once, reading routes.json and logging each request to
  // requests.log.
  void SetUp() override {
    set_pgrep(true);
    routes(200, R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":12,"reset_at":1767225600,"limit_window_seconds":18000}}})");
    fake = std::make_unique<testsupport::FakeServer>(
        "http_fake.py",
        std::vector<std::string>{"--routes", (dir / "routes.json").string(), "--log", (dir / "requests.log").string()});
  }

  // The running script prints a pid only when called exactly as "pgrep -i codex". Any other
  // arguments print nothing and exit nonzero, so the engine must ask with those two arguments to
  // find the process.
  void set_pgrep(bool running) {
    write_script(dir / "bin/pgrep", running ? "#!/bin/sh\n[ \"$1 $2\" = \"-i codex\" ] && echo 4242\n" : "#!/bin/sh\nexit 1\n");
  }
  void auth(const std::string& text) { write_file(dir / "home/.codex/auth.json", text); }
  // Writes a single GET route for the usage path. Calling it again replaces the whole routes file.
  void routes(int status, const std::string& body, double delay = 0) {
    nlohmann::json r = {{"routes",
                         {{{"method", "GET"},
                           {"path", "/backend-api/wham/usage"},
                           {"status", status},
                           {"body", body},
                           {"delay", delay}}}}};
    write_file(dir / "routes.json", r.dump());
  }
  // An explicit url replaces the fake's address, which lets a test point the engine at an address
  // that answers nothing. home.options() passes HOME and the set variables to the child process.
  testsupport::RunResult run_once(const std::string& url = "") {
    home.tools_first(dir / "bin");
    home.set("VOLKEN_CHATGPT_URL", url.empty() ? fake->url() : url);
    return testsupport::run({ZENTRAKEEP_BIN, "codex-once"}, home.options());
  }
  // Each log line is one JSON record of a request the fake received.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
  std::unique_ptr<testsupport::FakeServer> fake;
};

TEST_F(CodexOnce, SendsHeadersInOrderAndPrintsTheReading) {
  auth(R"({"tokens":{"access_token":"tok-1","account_id":"acct-9"},"OPENAI_API_KEY":"key"})");
  auto r = run_once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A reading without a secondary window prints weekly as not available. The reset is printed as
  // the raw value, and the status comes from plan_type.
  EXPECT_EQ(r.out,
            "source: openai codex\nsession 5h: 12%\nsession 5h resets: 1767225600\nweekly 7d: not available\n"
            "status: plus\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/backend-api/wham/usage");
  // The engine's own headers, in order; the client's transport headers
  // (Host, Accept-Encoding) are left out of the comparison.
  std::vector<std::pair<std::string, std::string>> sent;
  // Headers are logged as [name, value] pairs in the order they were sent, which is what makes the
  // order check possible.
  for (const auto& h : reqs[0]["headers"]) {
    std::string name = h[0];
    if (name == "Host" || name == "Accept-Encoding") continue;
    sent.emplace_back(name, h[1]);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok-1"},
                                                                    {"User-Agent", "zentrakeep/0.4"},
                                                                    {"Accept", "application/json"},
                                                                    {"ChatGPT-Account-Id", "acct-9"}}));
}

// A null access_token falls back to the API key, and the account header is still sent for a
// non-empty account_id. An empty-string token counts as present, so it gives "Bearer " with
// nothing after it instead of the key. An empty account_id sends no account header.
TEST_F(CodexOnce, BearerChoiceAndAccountHeader) {
  struct Case {
    const char* auth;
    const char* authorization;
    bool account_header;
  } cases[] = {
      {R"({"tokens":{"access_token":null,"account_id":"a"},"OPENAI_API_KEY":"key"})", "Bearer key", true},
      {R"({"OPENAI_API_KEY":"key"})", "Bearer key", false},
      {R"({"tokens":{"access_token":"","account_id":""},"OPENAI_API_KEY":"key"})", "Bearer ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    // The log is cleared so each case counts only its own request.
    std::filesystem::remove(dir / "requests.log");
    auth(c.auth);
    auto r = run_once();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::optional<std::string> authz;
    bool account = false;
    for (const auto& h : reqs[0]["headers"]) {
      if (h[0] == "Authorization") authz = h[1];
      if (h[0] == "ChatGPT-Account-Id") account = true;
    }
    EXPECT_EQ(authz, c.authorization);
    EXPECT_EQ(account, c.account_header);
  }
}

// No auth.json exists here. Exit 0 with no request shows the file is not read at all without a
// codex process, since a missing file otherwise ends in exit 1.
TEST_F(CodexOnce, NoCodexProcessReadsNothing) {
  set_pgrep(false);  // and no auth.json at all
  auto r = run_once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "source: unknown\nsession 5h: not available\nsession 5h resets: not available\n"
                   "weekly 7d: not available\n");
  EXPECT_TRUE(requests().empty());
}

// Every row exits 1 with nothing on standard output. "SECRET" never appears on stderr, so no
// response body is echoed. Only a 200 is a reading: a 302 carrying a valid reading still fails.
TEST_F(CodexOnce, ErrorRows) {
  struct Case {
    const char* name;
    std::optional<std::string> auth;
    int status;
    const char* body;
    const char* err_prefix;
  };
  const std::string good = R"({"tokens":{"access_token":"t"}})";
  // The full expected line for the folder case, including the path and the OS error text.
  const std::string is_dir = "volken: codex poll failed: read " + (dir / "home/.codex/auth.json").string() +
                             ": Is a directory (os error 21)\n";
  const Case cases[] = {
      {"missing file", std::nullopt, 200, "{}", "volken: codex poll failed: read "},
      {"folder in place of the file", std::nullopt, 200, "{}", is_dir.c_str()},
      {"no token", R"({"tokens":{}})", 200, "{}",
       "volken: codex poll failed: no access token or API key in ~/.codex/auth.json\n"},
      {"401", good, 401, "{}",
       "volken: codex poll failed: Codex token expired or invalid (wham status 401) \u2014 run any `codex` command in a "
       "terminal to refresh\n"},
      {"403", good, 403, "{}", "volken: codex poll failed: Codex token expired or invalid (wham status 403)"},
      {"429", good, 429, "{}",
       "volken: codex poll failed: Codex usage endpoint rate-limited (429); next 60s poll will retry\n"},
      // Only a success is a reading, whatever the body.
      {"html 500", good, 500, "<html>sk-SECRET</html>", "volken: codex poll failed: codex wham status 500\n"},
      {"500 with a JSON error", good, 500, R"({"error":"down"})", "volken: codex poll failed: codex wham status 500\n"},
      {"redirect with a reading", good, 302, R"({"rate_limit":{"primary_window":{"used_percent":7}}})",
       "volken: codex poll failed: codex wham status 302\n"},
      {"html 200", good, 200, "<html>sk-SECRET</html>", "volken: codex poll failed: codex wham response not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because the previous case may have left a directory at this path.
    std::filesystem::remove_all(dir / "home/.codex/auth.json");
    if (c.auth) auth(*c.auth);
    // The comparison is of text (const char* against std::string), so the folder case is picked
    // out by its expected message.
    if (c.err_prefix == is_dir) std::filesystem::create_directories(dir / "home/.codex/auth.json");
    // The routes file is rewritten for each case while the same fake keeps running.
    routes(c.status, c.body);
    auto r = run_once();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(CodexOnce, NoAnswerIsACallFailure) {
  auth(R"({"tokens":{"access_token":"t"}})");
  // Port 1 on loopback is used as an address that accepts no connection, so the failure happens
  // before any HTTP status exists.
  auto r = run_once("http://127.0.0.1:1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("volken: codex poll failed: codex wham call failed: ")) << r.err;
}

}  // namespace
