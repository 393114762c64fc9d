// The parent watch in a real process tree: a launcher that ends hands its
// child to this test process, which declared itself a child subreaper, so
// the new parent is not 1.
#include "platform/parent_watch.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A watch built with the current parent is expected to report no change, one built with 1 never to
// report the launcher gone, and one built with any other pid to report it gone at once.
TEST(ParentWatch, LaunchParentOfOneNeverEndsAndOthersCompareWithTheParent) {
  EXPECT_EQ(proc::current_parent(), static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(proc::ParentWatch().launch_parent(), static_cast<std::uint32_t>(getppid()));
  EXPECT_FALSE(proc::ParentWatch().launcher_gone());
  EXPECT_FALSE(proc::ParentWatch(1).launcher_gone());
  EXPECT_TRUE(proc::ParentWatch(proc::current_parent() + 1).launcher_gone());
}

TEST(ParentWatch, SeesTheLauncherGoWhenASubreaperAdoptsTheChild) {
  // Orphans of this process's descendants are re-parented to this test process instead of pid 1,
  // which the later check against 1 relies on.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    pid_t child = fork();
    if (child == 0) {
      proc::ParentWatch watch;
      // The first check runs while the launcher still waits on the pipe: 'r' means it saw its
      // parent present, and 'x' makes the launcher exit with 2.
      char r = watch.launcher_gone() ? 'x' : 'r';
      (void)!write(ready[1], &r, 1);
      // Polls for up to about 5 seconds (500 times 10 ms) for the launcher's end to be noticed.
      for (int i = 0; i < 500 && !watch.launcher_gone(); ++i) std::this_thread::sleep_for(10ms);
      std::uint32_t now = proc::current_parent();
      (void)!write(result[1], &now, sizeof now);
      _exit(watch.launcher_gone() ? 0 : 1);
    }
    // Blocks until the child has made its first check, so the launcher cannot end before that
    // check.
    char r = 0;
    (void)!read(ready[0], &r, 1);
    _exit(r == 'r' ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child saw its launcher gone while it still ran";
  std::uint32_t adopted = 0;
  // Blocks until the child has written the pid of its new parent.
  ASSERT_EQ(read(result[0], &adopted, sizeof adopted), static_cast<ssize_t>(sizeof adopted));
  EXPECT_EQ(adopted, static_cast<std::uint32_t>(getpid()));
  EXPECT_NE(adopted, 1u);
  // The adopted child is now this process's own child, so wait collects it.
  pid_t child = wait(&status);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child never saw its launcher go";
}

}  // namespace
