// Tools run with a deadline and capped output: a tool that hangs, or leaves
// a child holding its output open, is killed once the deadline passes.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Run, DeadlineEndsToolsThatHangOrLeaveTheirOutputOpen) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Row> rows = {
      {"never ends", {"sh", "-c", "exec sleep 30"}},
      {"a child keeps standard output open", {"sh", "-c", "sleep 5 & echo started"}},
      {"output closed, still running", {"sh", "-c", "exec >&- 2>&-; exec sleep 30"}},
  };
  for (const auto& r : rows) {
    auto start = Clock::now();
    auto out = proc::run(r.argv, {}, SIZE_MAX, 300ms);
    auto took = Clock::now() - start;
    ASSERT_TRUE(out.has_value()) << r.name;
    EXPECT_LT(took, 3s) << r.name;
    EXPECT_GE(took, 300ms) << r.name;
    // Output cut short is no success, even from a tool that itself ended.
    EXPECT_TRUE(out->timed_out) << r.name;
    EXPECT_FALSE(out->success()) << r.name;
    EXPECT_EQ(out->status_text(), "timed out") << r.name;
  }
}

TEST(Run, QuickToolsEndWellWithinTheDeadlineAndStandardErrorIsCapped) {
  auto out = proc::run({"sh", "-c", "printf ok; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"}, {}, SIZE_MAX, 10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "ok");
  EXPECT_EQ(out->err, std::string(proc::kMaxErr, 'e'));

  auto start = Clock::now();
  auto fine = proc::run({"sh", "-c", "cat"}, "in", SIZE_MAX, 10s);
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(fine->success());
  EXPECT_EQ(fine->out, "in");
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
