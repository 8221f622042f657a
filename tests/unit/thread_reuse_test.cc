// Detached threads are handed on to later bodies; every body must still run
// once, on a thread of its own while it runs, with its own id.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/platform/thread.h"
#include "tests/unit/net_support.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;

TEST(ThreadReuse, EveryBodyRunsOnceWithItsOwnId) {
  std::mutex m;
  std::set<int32_t> ids;  // guarded by m
  std::atomic<int> ran{0};
  constexpr int kBodies = 300;
  for (int i = 0; i < kBodies; ++i) {
    ThreadHandle h;
    ASSERT_EQ(start_thread(
                  [&] {
                    std::lock_guard lock(m);
                    ids.insert(current_thread_id());
                    ++ran;
                  },
                  false, &h),
              0);
    EXPECT_GT(h.id, 0);
    if (i % 3 == 0) std::this_thread::sleep_for(100us);  // lets threads wait for work
  }
  ASSERT_TRUE(wait_for([&] { return ran == kBodies; }));
  std::lock_guard lock(m);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kBodies));
}

TEST(ThreadReuse, BodiesThatBlockRunAtTheSameTime) {
  // All must be running at once for the last to release them all.
  constexpr int kBodies = 100;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;  // guarded by m
  std::atomic<int> left{0};
  std::vector<ThreadHandle> handles(kBodies);
  for (int round = 0; round < 2; ++round) {
    arrived = 0;
    left = 0;
    for (auto& h : handles) {
      ASSERT_EQ(start_thread(
                    [&] {
                      std::unique_lock lock(m);
                      if (++arrived == kBodies) cv.notify_all();
                      cv.wait_for(lock, 10s, [&] { return arrived == kBodies; });
                      ++left;
                    },
                    false, &h),
                0);
    }
    ASSERT_TRUE(wait_for([&] { return left == kBodies; }));
    std::lock_guard lock(m);
    EXPECT_EQ(arrived, kBodies);
    // A finished body's thread no longer counts as running, though it may live on.
    for (auto& h : handles) EXPECT_TRUE(wait_for([&] { return !thread_running(h); }));
  }
}

TEST(ThreadReuse, JoinableThreadsAreJoinedAsBefore) {
  std::atomic<bool> ran{false};
  ThreadHandle h;
  ASSERT_EQ(start_thread([&] { ran = true; }, true, &h), 0);
  EXPECT_EQ(join_thread(h), 0);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(thread_running(h));
}

// The rule of every set of waiting threads: the last one waiting asks for a
// spare when it takes work, no more than the limit wait, and an idle one
// ends unless it is the last.
TEST(IdleThreads, KeepTheLimitAndTheLastOne) {
  IdleThreads set;
  set.add();
  EXPECT_TRUE(set.took());  // the only one: a spare is started
  set.add();
  for (int i = 1; i < kIdleThreadLimit; ++i) EXPECT_TRUE(set.enter());
  EXPECT_EQ(set.count(), kIdleThreadLimit);
  EXPECT_FALSE(set.enter());  // as many wait as the rule keeps: this one ends
  EXPECT_FALSE(set.took());   // others still wait: no spare
  for (int i = 2; i < kIdleThreadLimit; ++i) EXPECT_FALSE(set.waits_on());
  EXPECT_EQ(set.count(), 1);
  EXPECT_TRUE(set.waits_on());  // the last one waits on
  EXPECT_EQ(set.count(), 1);
}

}  // namespace
}  // namespace tarvex::platform
