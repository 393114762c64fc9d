// The engine's command line, run as the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_script;

namespace {

const char* const kUsage =
    "VOLKEN \xE2\x80\x94 Claude + Codex usage telemetry daemon\n"
    "\n"
    "USAGE:\n"
    "    zentrakeep [oauth | oauth-once | codex-once | native-host | help]\n"
    "\n"
    "MODES:\n"
    "    oauth         Continuous dual-poll loop (default). Polls Anthropic via Claude\n"
    "                  Code OAuth and OpenAI via Codex auth every 60s in parallel, sends\n"
    "                  the combined firmware-shape JSON to the desk unit over BLE. Falls\n"
    "                  back to stdout if no unit is within range.\n"
    "    oauth-once    Single Anthropic OAuth poll; print the snapshot and exit.\n"
    "    codex-once    Single Codex poll; print the snapshot and exit.\n"
    "    native-host   Run as a Chrome/Firefox Native Messaging host. Reads length\n"
    "                  prefixed JSON on stdin (from the bundled extension polling\n"
    "                  claude.ai/api/organizations/{org_id}/usage), forwards each payload\n"
    "                  to the unit over BLE, acks on stdout.\n"
    "\n";

class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    // No Claude or Codex process is running.
    write_script(dir / "bin/pgrep", "#!/bin/sh\nexit 1\n");
  }
  testsupport::RunResult run(std::vector<std::string> args, const std::optional<std::string>& cwd = std::nullopt) {
    args.insert(args.begin(), ZENTRAKEEP_BIN);
    home.tools_first(dir / "bin");
    testsupport::RunOptions o = home.options();
    o.cwd = cwd;
    o.timeout = std::chrono::milliseconds(20000);
    return testsupport::run(args, o);
  }
  fs::path support() const { return dir / "home/Library/Application Support/VOLKEN"; }

  TempDir dir;
  testsupport::TestHome home{dir.path()};  // HOME is dir / "home"
};

TEST_F(Modes, HelpPrintsUsageOnStandardErrorOnly) {
  for (const char* mode : {"help", "-h", "--help"}) {
    auto r = run({mode, "extra"});
    EXPECT_EQ(r.exit_code, 0) << mode;
    EXPECT_EQ(r.err, kUsage) << mode;
    EXPECT_EQ(r.out, "") << mode;
  }
}

TEST_F(Modes, UnknownModes) {
  for (const char* mode : {"", "HELP", "-help", "help ", "Oauth", "codex_once", "native"}) {
    auto r = run({mode});
    EXPECT_EQ(r.exit_code, 2) << mode;
    EXPECT_EQ(r.err, std::string("volken: unknown mode '") + mode + "'\n" + kUsage) << mode;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Modes, OneShotWithoutTheToolRunningPrintsEmptyReading) {
  const char* empty =
      "source: unknown\nsession 5h: not available\nsession 5h resets: not available\nweekly 7d: not available\n";
  for (const char* mode : {"oauth-once", "codex-once"}) {
    auto r = run({mode, "ignored"});
    EXPECT_EQ(r.exit_code, 0) << mode << r.err;
    EXPECT_EQ(r.out, empty) << mode;
    EXPECT_FALSE(fs::exists(support() / "status.json"));
  }
}

TEST_F(Modes, OtaQueuesTheCanonicalPath) {
  auto r = run({"ota"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: zentrakeep ota <firmware.bin>\n");

  write_file(support() / "ota-result", "old");
  r = run({"ota", "missing.bin"}, dir.path().string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "volken ota: cannot find 'missing.bin': No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(support() / "ota-request"));
  EXPECT_TRUE(fs::exists(support() / "ota-result"));

  write_file(dir / "fw/real.bin", "image");
  fs::create_directory_symlink(dir / "fw", dir / "link");
  r = run({"ota", "link/real.bin", "more"}, dir.path().string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string canonical = fs::canonical(dir / "fw/real.bin").string();
  EXPECT_EQ(read_file(support() / "ota-request"), canonical);
  EXPECT_FALSE(fs::exists(support() / "ota-result"));
  EXPECT_EQ(r.err, "volken ota: queued " + canonical +
                       " \xE2\x80\x94 the running VOLKEN app pushes it over Bluetooth.\n"
                       "volken ota: result will land at " +
                       (support() / "ota-result").string() + "\n");

  // A second request replaces the first.
  write_file(dir / "fw/b.bin", "image2");
  r = run({"ota", (dir / "fw/b.bin").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(support() / "ota-request"), fs::canonical(dir / "fw/b.bin").string());
}

TEST_F(Modes, OtaRefusesWhatCannotBeAnImage) {
  // The engine would refuse these later; the command line says why at once.
  fs::create_directories(dir / "fw-folder");
  ASSERT_EQ(::mkfifo((dir / "fw.fifo").c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "fw-folder", "Is a directory (os error 21)"},
      {dir / "fw.fifo", "Invalid argument (os error 22)"},
  };
  for (const auto& [path, why] : cases) {
    auto r = run({"ota", path.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "volken ota: cannot read '" + path.string() + "': " + why + "\n");
    EXPECT_FALSE(fs::exists(support() / "ota-request"));
  }
}

TEST_F(Modes, OtaReportsAnUnwritableRequest) {
  write_file(dir / "fw.bin", "image");
  // A folder where the request file should be makes the write fail.
  fs::create_directories(support() / "ota-request");
  auto r = run({"ota", (dir / "fw.bin").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "volken ota: could not queue request: Is a directory (os error 21)\n");
}

}  // namespace
