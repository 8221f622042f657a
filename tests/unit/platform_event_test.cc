// The named re-read event: create, post, reset, wait, and who holds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/platform/event.h"
#include "tests/unit/net_support.h"
#include "tests/unit/platform_support.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string unique_event_name() {
  static int n = 0;
  return "/tarvex.test." + std::to_string(getpid()) + "." + std::to_string(++n);
}

TEST(NamedEvent, ReReadEventName) { EXPECT_EQ(reread_event_name(4242), "/tarvex.R4242"); }

TEST(NamedEvent, CreatePostResetWait) {
  const std::string name = unique_event_name();
  int rc = -1;
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev) << rc;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ev->name(), name);

  // A second process finds it by name.
  auto other = NamedEvent::open(name, &rc);
  ASSERT_TRUE(other) << rc;

  EXPECT_NE(ev->reset(), 0);  // not posted
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);

  EXPECT_EQ(other->post(), 0);
  EXPECT_EQ(ev->wait_for(5000), 0);
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);

  // Several posts before a reset leave nothing pending after it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other->post(), 0);
  EXPECT_EQ(ev->reset(), 0);
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);

  // A post from another thread wakes a waiter without limit.
  const pid_t waiter = gettid();
  std::thread poster([&] {
    wait_blocked(waiter, true);
    other->post();
  });
  EXPECT_EQ(ev->wait_for(-1), 0);
  poster.join();
}

TEST(NamedEvent, CreatorRemovesTheName) {
  const std::string name = unique_event_name();
  int rc = -1;
  {
    auto ev = NamedEvent::create(name, &rc);
    ASSERT_TRUE(ev);
  }
  EXPECT_FALSE(NamedEvent::open(name, &rc));
  EXPECT_EQ(rc, ENOENT);

  // An opener does not remove it.
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev);
  { auto other = NamedEvent::open(name, &rc); }
  EXPECT_TRUE(NamedEvent::open(name, &rc));
  ev->unlink();
  EXPECT_FALSE(NamedEvent::open(name, &rc));
}

TEST(NamedEvent, ARunningDaemonIsTheProcessThatHoldsItsEvent) {
  // A child that ended: its event is left behind, held by nobody.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  int rc = -1;
  auto mine = NamedEvent::create(reread_event_name(getpid()), &rc);
  ASSERT_TRUE(mine) << rc;
  // Events named after a process that ended, and after a running process
  // (the test's parent) that never opened it.
  for (pid_t pid : {gone, getppid()}) {
    sem_t* left = sem_open(reread_event_name(pid).c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(left, SEM_FAILED);
    sem_close(left);
  }

  EXPECT_TRUE(holds_reread_event(getpid()));
  EXPECT_FALSE(holds_reread_event(gone));
  EXPECT_FALSE(holds_reread_event(getppid()));

  // (A daemon started meanwhile may have cleared them first.)
  std::vector<std::string> removed;
  remove_stale_reread_events(&removed);
  EXPECT_EQ(std::find(removed.begin(), removed.end(), reread_event_name(getpid())), removed.end());
  for (pid_t pid : {gone, getppid()}) EXPECT_FALSE(NamedEvent::open(reread_event_name(pid), &rc));
  EXPECT_TRUE(holds_reread_event(getpid()));
}

TEST(NamedEvent, LeftOverNameIsReplaced) {
  // A name left by a crashed process with the same pid does not block start-up.
  const std::string name = unique_event_name();
  int rc = -1;
  auto stale = NamedEvent::open(name, &rc);
  ASSERT_FALSE(stale);
  sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
  ASSERT_NE(s, SEM_FAILED);
  sem_close(s);
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev) << rc;
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);  // the stale post is gone
}

std::atomic<int> g_signals_seen{0};

TEST(NamedEvent, WaitRetriesAfterSignals) {
  struct sigaction sa {};
  sa.sa_handler = [](int) { ++g_signals_seen; };
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const std::string name = unique_event_name();
  int rc = -1;
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev);
  std::promise<std::pair<int, int>> done;
  auto f = done.get_future();
  std::promise<pid_t> tid;
  auto tid_f = tid.get_future();
  std::atomic<int> waits{0};
  std::thread t([&] {
    tid.set_value(gettid());
    int a = ev->wait();
    ++waits;
    int b = ev->wait_for(5000);
    done.set_value({a, b});
  });
  const pid_t waiter = tid_f.get();
  // Each signal reaches the thread while it waits, and is handled before the
  // next one is sent; wait is the number of the wait it must be in.
  auto signal_while_waiting = [&](int wait) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(wait_blocked(waiter, true));
      ASSERT_EQ(waits.load(), wait);
      const int seen = g_signals_seen;
      pthread_kill(t.native_handle(), SIGUSR1);
      for (auto end = Clock::now() + 5s; g_signals_seen == seen && Clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(g_signals_seen, seen + 1);
    }
  };
  signal_while_waiting(0);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);  // signals do not end the wait
  ev->post();
  for (auto end = Clock::now() + 5s; waits == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  signal_while_waiting(1);
  ev->post();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  t.join();
  EXPECT_EQ(f.get(), std::make_pair(0, 0));
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace tarvex::platform
