// The waits with a time-out: readiness, a BIND's wait, interrupted waits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/platform/net.h"
#include "tests/unit/net_support.h"
#include "tests/unit/platform_support.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitReadable, TimeOutAndReadiness) {
  auto [c, a] = tcp_pair();
  Sock s = udp_socket();
  Sock u = udp_socket_from(s.fd);
  const int fds[2] = {a.fd, u.fd};
  // Both start as true, so the checks for false prove that a time-out clears the entries.
  bool ready[2] = {true, true};

  const auto start = Clock::now();
  EXPECT_EQ(wait_readable(fds, 60, ready), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(ready[0]);
  EXPECT_FALSE(ready[1]);

  // Only the second socket gets data, so the count is 1 and the first entry stays false. The
  // datagram is never read.
  ASSERT_EQ(sock_sendto(s.fd, "x", 1, local_address(u.fd)), 1);
  EXPECT_EQ(wait_readable(fds, 5000, ready), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);

  // End of stream counts as readable.
  sock_close(c.fd);
  c.fd = -1;
  // Two are ready: the end of stream on the first socket and the unread datagram still queued on
  // the second.
  EXPECT_EQ(wait_readable(fds, 5000, ready), 2);
  EXPECT_TRUE(ready[0]);
}

// The wait of a BIND: a connection to accept, or the end of the client's.
TEST(WaitAcceptOrEnd, ListenerReadyClientEndedOrCancelled) {
  struct Case {
    const char* what;
    // Returns a socket to keep open during the wait (a peer), or none.
    std::function<Sock(int listener, Sock& client_side, int watched)> act;
    // 0 for a time-out, 1 for a connection to accept, 2 for the client's end, -1 for a cancelled
    // wait.
    int result;
  };
  const std::vector<Case> cases = {
      {"nothing happens", [](int, Sock&, int) { return Sock(); }, 0},
      // Bytes from the client do not end the wait.
      {"the client sends",
       [](int, Sock& c, int) {
         EXPECT_EQ(sock_send(c.fd, "x", 1), 1);
         return Sock();
       },
       0},
      {"a peer connects",
       [](int l, Sock&, int) {
         // The connect completes in the listener's backlog without an accept, so a connection is
         // already pending when the wait starts.
         Sock peer(sock_socket(AF_INET, SOCK_STREAM, 0));
         EXPECT_EQ(sock_connect(peer.fd, local_address(l)), 0);
         return peer;
       },
       1},
      {"the client closes",
       [](int, Sock& c, int) {
         sock_close(c.fd);
         c.fd = -1;
         return Sock();
       },
       2},
      {"the client sends, then ends its sending",
       [](int, Sock& c, int) {
         EXPECT_EQ(sock_send(c.fd, "x", 1), 1);
         // The unread byte is queued ahead of the end of stream; the wait must see the end behind
         // it and give 2, not 0.
         EXPECT_EQ(sock_shutdown_write(c.fd), 0);
         return Sock();
       },
       2},
      {"the client is cancelled",
       [](int, Sock&, int w) {
         so_cancel(w);
         return Sock();
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sock listener = tcp_listener();
    auto [client_side, watched] = tcp_pair();
    // Each act finishes before the wait begins, so the wait must notice a state already reached.
    // Holding the returned socket keeps the peer open meanwhile.
    Sock kept = c.act(listener.fd, client_side, watched.fd);
    EXPECT_EQ(wait_accept_or_end(listener.fd, watched.fd, 100), c.result);
    if (c.result < 0) {
      EXPECT_EQ(sock_errno(), kSockEINTR);
    }
  }
}

TEST(WaitReadable, RetriesInterruptedWaitsWithTheTimeLeft) {
  struct sigaction sa {};
  // An empty handler is needed: by default SIGUSR1 would end the process, and an ignored signal
  // would not interrupt the wait.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);  // no SA_RESTART: poll sees EINTR
  auto pair = tcp_pair();
  const int fd = pair.second.fd;
  std::promise<std::pair<int, Clock::duration>> done;
  auto f = done.get_future();
  std::thread t([&] {
    const int fds[1] = {fd};
    bool ready[1];
    const auto start = Clock::now();
    int r = wait_readable(fds, 400, ready);
    done.set_value({r, Clock::now() - start});
  });
  // Sends up to five signals about 40 ms apart, the last near 200 ms, well within the 400 ms wait.
  // The loop stops early once a result arrives.
  for (int i = 0; i < 5 && f.wait_for(40ms) == std::future_status::timeout; ++i) {
    pthread_kill(t.native_handle(), SIGUSR1);
  }
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  t.join();
  auto [r, took] = f.get();
  EXPECT_EQ(r, 0);
  // A wait that gave up at the first signal would end near 40 ms; the bound leaves 20 ms of slack
  // under the full 400.
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 3s);
  // Put back only after the join, so no late SIGUSR1 can reach the waiting thread under the old
  // action.
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace tarvex::platform
