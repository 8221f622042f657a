// Threads: stack size, ids, name look-ups on their stack, and running until
// the body returns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>

#include "daemon/platform/resolve.h"
#include "daemon/platform/thread.h"
#include "tests/unit/net_support.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;

// The body gathers its findings on the new thread and hands them back through promises, so the
// checks run on the test's own thread.
TEST(Threads, StackSizeIdsAndLookups) {
  std::promise<size_t> stack;
  std::promise<int32_t> id;
  std::promise<uint32_t> addr;
  ThreadHandle h;
  const int32_t preset = next_thread_id();
  ASSERT_EQ(start_thread(
                [&] {
                  pthread_attr_t attr;
                  size_t size = 0;
                  pthread_getattr_np(pthread_self(), &attr);
                  pthread_attr_getstacksize(&attr, &size);
                  pthread_attr_destroy(&attr);
                  stack.set_value(size);
                  id.set_value(current_thread_id());
                  // Name lookups go through NSS on this stack.
                  uint32_t a = 0;
                  // A failed lookup sends 0, which cannot equal the loopback address, so it shows
                  // as a mismatch below.
                  addr.set_value(resolve_ipv4("localhost", &a) ? a : 0);
                  HostNames names;
                  reverse_lookup(Endpoint::ipv4(htonl(INADDR_LOOPBACK), 0), &names);
                },
                true, &h, preset),
            0);
  // The last of the three promises to be set: once this future is ready, the stack and id values
  // are there too, and their get() calls cannot block.
  auto f = addr.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(join_thread(h), 0);
  EXPECT_FALSE(thread_running(h));
  EXPECT_GE(stack.get_future().get(), kThreadStackSize);
  EXPECT_EQ(id.get_future().get(), preset);
  EXPECT_EQ(h.id, preset);
  EXPECT_EQ(f.get(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(current_thread_id(), 0);
}

TEST(Threads, RunningUntilTheBodyReturns) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  ThreadHandle h;
  ASSERT_EQ(start_thread([gate] { gate.wait_for(10s); }, true, &h), 0);
  // The body is held at the gate, for up to 10 s, so the thread must count as running until
  // set_value releases it.
  EXPECT_TRUE(thread_running(h));
  go.set_value();
  EXPECT_EQ(join_thread(h), 0);
  EXPECT_FALSE(thread_running(h));
  EXPECT_NE(join_thread(ThreadHandle{}), 0);
}

}  // namespace
}  // namespace tarvex::platform
