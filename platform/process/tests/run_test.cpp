// Tools run with a deadline, a cancel and capped output, each in a process
// group of its own: a tool that hangs, or whose output stays open, is killed
// once the deadline passes or the cancel fires, and nothing of its group
// outlives the run.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/cancel.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the process has ended (a zombie that its reaper has not yet
// collected counts as ended).
bool gone(const std::string& pid_text) {
  const std::string stat = "/proc/" + std::to_string(std::stol(pid_text)) + "/stat";
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto text = testsupport::read_file(stat);
    if (!text) return true;
    auto close = text->rfind(')');
    if (close != std::string::npos && text->compare(close, 3, ") Z") == 0) return true;
  }
  return false;
}

TEST(Run, DeadlineEndsToolsThatHangAndTheirWholeGroup) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
  };
  // Each prints the pid of a child of its own that would run on.
  const std::vector<Row> rows = {
      {"never ends", {"sh", "-c", "sleep 30 & echo $!; exec sleep 30"}},
      {"output closed, still running", {"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!; exec >&- 2>&-; exec sleep 30"}},
  };
  for (const auto& r : rows) {
    auto start = Clock::now();
    auto out = proc::run(r.argv, {}, proc::kMaxOut, 300ms);
    auto took = Clock::now() - start;
    ASSERT_TRUE(out.has_value()) << r.name;
    EXPECT_LT(took, 3s) << r.name;
    EXPECT_GE(took, 300ms) << r.name;
    EXPECT_TRUE(out->timed_out) << r.name;
    EXPECT_FALSE(out->success()) << r.name;
    EXPECT_EQ(out->status_text(), "timed out") << r.name;
    ASSERT_FALSE(out->out.empty()) << r.name;
    EXPECT_TRUE(gone(out->out)) << r.name << ": the tool's child outlived the run";
  }
}

TEST(Run, AToolThatEndsWhileItsChildHoldsTheOutputEndsAtOnceWithoutTheChild) {
  auto start = Clock::now();
  auto out = proc::run({"sh", "-c", "sleep 30 & echo $!; exit 4"}, {}, proc::kMaxOut, 20s);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 4);
  ASSERT_FALSE(out->out.empty());
  EXPECT_TRUE(gone(out->out));
}

TEST(Run, CancelEndsARunningToolAndItsGroupWithinOneCheck) {
  std::atomic<bool> stop{false};
  const cancel::When when([&] { return stop.load(); });
  std::thread([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  }).detach();
  auto start = Clock::now();
  auto out = proc::run({"sh", "-c", "sleep 30 & echo $!; exec sleep 30"}, {}, proc::kMaxOut, 30s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(out.has_value());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + cancel::kPoll + 700ms);
  EXPECT_TRUE(out->cancelled);
  EXPECT_TRUE(when.fired());
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->status_text(), "cancelled");
  ASSERT_FALSE(out->out.empty());
  EXPECT_TRUE(gone(out->out));

  // While the cancel holds, a tool does not run on.
  start = Clock::now();
  auto again = proc::run({"sleep", "30"}, {}, proc::kMaxOut, 30s);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->cancelled);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Run, QuickToolsEndWellWithinTheDeadlineAndOutputIsCapped) {
  auto out = proc::run({"sh", "-c", "printf ok; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"}, {}, proc::kMaxOut, 10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "ok");
  EXPECT_EQ(out->err, std::string(proc::kMaxErr, 'e'));

  auto start = Clock::now();
  auto fine = proc::run({"sh", "-c", "cat"}, "in");
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(fine->success());
  EXPECT_EQ(fine->out, "in");
  EXPECT_LT(Clock::now() - start, 2s);

  // Without a cap of the caller's, standard output stops at kMaxOut.
  start = Clock::now();
  auto flood = proc::run({"yes"});
  ASSERT_TRUE(flood.has_value());
  EXPECT_TRUE(flood->out_overflow);
  EXPECT_TRUE(flood->out.empty());
  EXPECT_FALSE(flood->success());
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Run, NameRunningCountsAnyOutputAndEndsAFlood) {
  testsupport::TestHome home;
  testsupport::TempDir bin;
  home.tools_first(bin.path());
  home.apply();
  struct Row {
    const char* name;
    const char* pgrep;
    bool running;
  };
  const std::vector<Row> rows = {
      {"one pid", "echo 4242", true},
      {"nothing", "exit 1", false},
      {"a flood", "exec yes 4242", true},
      {"output held open", "sleep 60 & exit 0", false},
  };
  for (const auto& r : rows) {
    testsupport::write_script(bin / "pgrep", std::string("#!/bin/sh\n") + r.pgrep + "\n");
    auto start = Clock::now();
    EXPECT_EQ(proc::name_running("claude"), r.running) << r.name;
    EXPECT_LT(Clock::now() - start, 5s) << r.name;
  }
}

}  // namespace
