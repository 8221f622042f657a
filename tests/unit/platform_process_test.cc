// Process services: priorities, the kill, temporary files and modules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon/platform/system.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;

// Runs the process services against real processes and files. The tests that change a priority or
// kill a process do so in a forked child, which answers through its exit status or the signal that
// ended it. The parent polls for that answer with a limit, so a hung child fails the test rather
// than stalling the run.
TEST(Process, PriorityMapping) {
  struct Case {
    int cls, delta, nice;
  };
  // The rows fit a base per class minus delta / 6, rounded toward zero: class 2 stays at 0 for
  // delta 5 and drops to -1 for 6. Class 1 with -31 would reach 15 + 5 = 20, but nice ends at 19.
  // Class 9 gets the same base as class 2.
  const std::vector<Case> cases = {
      {1, 0, 15},  {1, 31, 10},  {1, -31, 19}, {2, 0, 0},  {2, 31, -5},
      {2, -31, 5}, {2, 5, 0},    {2, 6, -1},   {4, 0, -5}, {4, 31, -10},
      {3, 0, -10}, {3, 31, -15}, {3, -31, -5}, {0, 0, 0},  {9, 12, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nice_for_priority(c.cls, c.delta), c.nice) << c.cls << " " << c.delta;
  }
}

// The priority belongs to the whole process: threads that already run (the
// listener, running clients) change with the one that read the setting.
TEST(Process, PriorityReachesEveryThread) {
  // An unprivileged process generally cannot lower its nice value again, so the change is confined
  // to a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::promise<void> set;
    std::promise<int> seen;
    // Started before the priority changes, since a thread created afterwards would simply inherit
    // the new value. Linux keeps nice per thread, hence the look-up by thread id.
    std::thread other([&] {
      set.get_future().wait();
      seen.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
    });
    int rc = set_process_priority(1, 0);  // idle: nice 15, allowed without privileges
    set.set_value();
    int other_nice = seen.get_future().get();
    other.join();
    int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    // A failed expectation in the child would not reach the parent's test result, so the three
    // checks are folded into the exit status.
    _exit(rc == 0 && other_nice == 15 && own_nice == 15 ? 0 : 1);
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  if (got == 0) kill(child, SIGKILL);
  ASSERT_EQ(got, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, KillEndsTheProcessWithSigterm) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 100; ++i) sleep(1);  // bounded if the test fails
    _exit(3);
  }
  EXPECT_EQ(kill_process(child), 0);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got, child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // ESRCH relies on the waitpid above having reaped the child; a zombie still counts as an
  // existing process.
  EXPECT_EQ(kill_process(child), ESRCH);
}

TEST(Process, TempFileAndModules) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "tarvex-plat-XXXXXX").string();
  // mkdtemp fills in the X's in place, so dir holds the real name from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string a, b;
  ASSERT_EQ(make_temp_file(&a, dir), 0);
  ASSERT_EQ(make_temp_file(&b, dir), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), fs::path(dir));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(make_temp_file(&a, dir + "/missing"), 0);
  fs::remove_all(dir);

  EXPECT_EQ(ordinal_symbol(7), "tarvex_ordinal_7");
  EXPECT_EQ(dl_open(dir + "/none.so"), nullptr);
  EXPECT_FALSE(dl_error().empty());
  EXPECT_FALSE(executable_dir().empty());
}

}  // namespace
}  // namespace tarvex::platform
