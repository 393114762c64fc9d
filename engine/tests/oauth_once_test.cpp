// `zentrakeep oauth-once` end to end: stand-in pgrep, the apps' credential
// file and the fake usage endpoint.
#include "claude_fixture.h"

using claude_test::answer;
using claude_test::ClaudeFixture;
using testsupport::write_file;

namespace {

class OauthOnce : public ClaudeFixture {
 protected:
  testsupport::RunResult once() {
    return testsupport::run({ZENTRAKEEP_BIN, "oauth-once"}, session.options());
  }
};

TEST_F(OauthOnce, PrintsTheMappedReading) {
  start_fake();
  claude_running(true);
  write_file(app_file(), R"({"accessToken":"at","refreshToken":"rt","expiresAt":"2999-01-01T00:00:00Z"})");
  script({{"/api/oauth/usage",
           {answer(200, R"({"five_hour":{"utilization":37.4,"resets_at":"2025-01-01T05:00:00Z"},)"
                        R"("seven_day":{"utilization":12,"resets_at":"2025-01-06T00:00:00Z"},"status":"pro"})")}}});
  auto r = once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "source: claude oauth\n"
            "session 5h: 37%\n"
            "session 5h resets: 2025-01-01T05:00:00Z\n"
            "weekly 7d: 12%\n"
            "weekly 7d resets: 2025-01-06T00:00:00Z\n"
            "status: pro\n");
  EXPECT_EQ(requests("/api/oauth/usage").size(), 1u);
}

TEST_F(OauthOnce, NoClaudeProcessPrintsTheEmptyReading) {
  claude_running(false);
  auto r = once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "source: unknown\nsession 5h: not available\nsession 5h resets: not available\nweekly 7d: not available\n");
}

TEST_F(OauthOnce, FailureExitsOne) {
  claude_running(true);
  testsupport::write_script(dir / "bin/security", "#!/bin/sh\necho 'not found' >&2\nexit 44\n");
  auto r = once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "volken: oauth poll failed: read " + code_file().string() + ": No such file or directory (os error 2)\n");
}

}  // namespace
