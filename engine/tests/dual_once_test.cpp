/*
 * Checks the dual-once command and its snapshot cache. The first test round-trips the cache's JSON
 * form and pins its rejection messages. The fixture runs the real binary under a temporary HOME,
 * with a pgrep script that reports a process, credential files, and a fake HTTP server that serves
 * both usage routes from routes.json and logs each request. claude_answer rewrites that file
 * between runs, and RateLimitKeepsTheCachedReading relies on the rewrite taking effect without
 * restarting the server. Tests read the single JSON line on stdout, the cache file left behind,
 * and count's tally of logged requests.
 */
#include "runtime/dual_once.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_script;

namespace {

// Serialising writes unset members as null, and parsing the text back must give an equal cache.
// The failing cases show that an object is read by field name, with duplicates refused. An array
// is read by position and must have exactly 3 elements, and the cooldown must be an integer.
TEST(SnapshotCache, JsonForms) {
  dual_once::SnapshotCache c;
  c.codex.source = usage::Source::Codex;
  c.codex.five_hour_percent = 12.0;
  // A negative cooldown is stored and read back unchanged, with no clamping to zero.
  c.anthropic_cooldown_until = -5;
  auto text = dual_once::cache_to_json(c);
  EXPECT_TRUE(text.starts_with(R"({"anthropic":{"source":null,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("extra_spent":null},"anthropic_cooldown_until":-5})")) << text;
  EXPECT_EQ(*dual_once::cache_from_json(text), c);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"anthropic":{}})", "missing field `codex`"},
      {R"({"anthropic":{},"codex":{},"anthropic":{}})", "duplicate field `anthropic`"},
      {R"([{},{}])", "invalid length 2, expected struct SnapshotCache with 3 elements"},
      {"7", "invalid type: integer, expected struct SnapshotCache"},
      {R"({"anthropic":{},"codex":{},"anthropic_cooldown_until":1.5})", "invalid type: floating point, expected i64"},
  };
  for (const auto& k : cases) {
    auto r = dual_once::cache_from_json(k.text);
    ASSERT_FALSE(r.has_value()) << k.text;
    EXPECT_EQ(r.error().message, k.error);
  }
  // An array is read by position: a null third element leaves the cooldown empty, and `{}` is
  // accepted for both halves with every field absent.
  auto arr = dual_once::cache_from_json(R"([{}, {}, null])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_FALSE(arr->anthropic_cooldown_until.has_value());
}

// The real binary against local fakes of both usage endpoints.
class DualOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    // Printing a pid makes the binary treat the process as running;
    // NothingToShowExitsOneAfterPrinting swaps this for a script that exits 1.
    write_script(dir / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    write_file(dir / "home/.codex/auth.json", R"({"tokens":{"access_token":"c"}})");
    write_file(dir / "home/.claude/.credentials.json",
               R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":4102444800000}})");
    // Routes are written before the server starts, because the server is handed the file's path.
    claude_answer(200, R"({"five_hour":{"utilization":42,"resets_at":"2099-01-01T00:00:00Z"}})");
    fake = std::make_unique<testsupport::FakeServer>(
        "http_fake.py",
        std::vector<std::string>{"--routes", (dir / "routes.json").string(), "--log", (dir / "requests.log").string()});
  }
  // Only the oauth route's status and body vary; the wham route always reports 7 percent and gives
  // no status of its own.
  void claude_answer(int status, const std::string& body) {
    nlohmann::json r = {
        {"routes",
         {{{"path", "/api/oauth/usage"}, {"status", status}, {"body", body}},
          {{"path", "/backend-api/wham/usage"},
           {"body", R"({"rate_limit":{"primary_window":{"used_percent":7,"limit_window_seconds":18000}}})"}}}}};
    write_file(dir / "routes.json", r.dump());
  }
  testsupport::RunResult run() {
    home.tools_first(dir / "bin");
    home.endpoints(fake->url());
    return testsupport::run({ZENTRAKEEP_BIN, "dual-once"}, home.options());
  }
  // Each log line must be a JSON object with a "path" string; a prefix match means count("/")
  // counts every request.
  int count(const std::string& path) {
    std::ifstream in(dir / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (nlohmann::json::parse(line)["path"].get<std::string>().starts_with(path)) ++n;
    return n;
  }
  nlohmann::json cache() { return nlohmann::json::parse(*read_file(dir / "home/.config/zentrakeep/snapshot-cache.json")); }
  nlohmann::json line(const testsupport::RunResult& r) { return nlohmann::json::parse(r.out); }

  TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
  std::unique_ptr<testsupport::FakeServer> fake;
};

// The first run polls both routes, prints s=42 and cs=7, and sets a cooldown about 120 s ahead.
// The second run skips the oauth route but polls wham again, so the counts become 1 and 2.
TEST_F(DualOnce, CachesAndHonoursTheCooldown) {
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(line(r)["s"], 42);
  EXPECT_EQ(line(r)["cs"], 7);
  EXPECT_TRUE(r.out.ends_with("}\n"));
  auto c = cache();
  long long until = c["anthropic_cooldown_until"];
  // Five seconds of slack cover the run's own duration.
  EXPECT_NEAR(until, time(nullptr) + 120, 5);
  EXPECT_EQ(count("/api/oauth/usage"), 1);

  // Within the cool-down Claude is not asked; its cached half is printed.
  r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(line(r)["s"], 42);
  EXPECT_EQ(count("/api/oauth/usage"), 1);
  EXPECT_EQ(count("/backend-api/wham/usage"), 2);
}

// Zeroing the cooldown makes the oauth route due again. A 429 then keeps the cached 42 and pushes
// the cooldown to about 180 s ahead, longer than the 120 s set after a success.
TEST_F(DualOnce, RateLimitKeepsTheCachedReading) {
  ASSERT_EQ(run().exit_code, 0);
  // Expire the cool-down, then answer with a rate limit.
  auto c = cache();
  c["anthropic_cooldown_until"] = 0;
  write_file(dir / "home/.config/zentrakeep/snapshot-cache.json", c.dump());
  claude_answer(429, "{}");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(line(r)["s"], 42);
  long long until = cache()["anthropic_cooldown_until"];
  EXPECT_NEAR(until, time(nullptr) + 180, 5);
}

// With no process found nothing is polled at all. The cache without its codex member is discarded,
// so s is 0 and st is "unknown". A line is still printed before exit code 1, and the rewritten
// cache holds a null cooldown.
TEST_F(DualOnce, NothingToShowExitsOneAfterPrinting) {
  write_script(dir / "bin/pgrep", "#!/bin/sh\nexit 1\n");
  write_file(dir / "home/.config/zentrakeep/snapshot-cache.json", R"({"anthropic":{"five_hour_percent":5}})");
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(line(r)["st"], "unknown");
  EXPECT_EQ(line(r)["s"], 0) << "a cache without its codex member counts as none";
  EXPECT_TRUE(cache()["anthropic_cooldown_until"].is_null());
  EXPECT_EQ(count("/"), 0);
}

}  // namespace
