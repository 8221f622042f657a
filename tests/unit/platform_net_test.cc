// Connecting within a time limit, and sending to a peer that is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "daemon/platform/net.h"
#include "tests/unit/net_support.h"
#include "tests/unit/platform_support.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener whose queue (of one) is full drops further connection
// attempts without an answer, as a host behind a silent firewall does.
struct SilentHost {
  Sock listener{sock_socket(AF_INET, SOCK_STREAM, 0)};
  Sock queued{sock_socket(AF_INET, SOCK_STREAM, 0)};
  SilentHost() {
    EXPECT_EQ(sock_bind(listener.fd, loopback()), 0);
    EXPECT_EQ(sock_listen(listener.fd, 0), 0);
    EXPECT_EQ(sock_connect(queued.fd, local_address(listener.fd)), 0);
  }
};

TEST(SockConnectWithin, BoundedOnlyWhereTheSystemWouldWait) {
  Sock refusing(sock_socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(sock_bind(refusing.fd, loopback()), 0);
  Sock l = tcp_listener();
  SilentHost silent;
  struct Case {
    const char* what;
    Endpoint to;
    int result;
    int code;
  };
  const std::vector<Case> cases = {
      {"listening", local_address(l.fd), 0, 0},
      {"refused", local_address(refusing.fd), -1, kSockECONNREFUSED},
      {"dropped", local_address(silent.listener.fd), -1, kSockETIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sock s(sock_socket(AF_INET, SOCK_STREAM, 0));
    set_sock_errno(0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(sock_connect_within(s.fd, c.to, 300), c.result);
    EXPECT_LT(Clock::now() - start, 3s);
    if (c.result != 0) {
      EXPECT_EQ(sock_errno(), c.code);
    }
    // The socket is left as blocking as it was.
    EXPECT_EQ(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);
  }
  // A cancel ends the wait for a connection at once.
  Sock s(sock_socket(AF_INET, SOCK_STREAM, 0));
  const Endpoint to = local_address(silent.listener.fd);
  auto out = blocked_then(
      [&] {
        int r = sock_connect_within(s.fd, to, 60000);
        return Outcome{r, sock_errno()};
      },
      [&] { so_cancel(s.fd); });
  ASSERT_TRUE(out) << "still connecting after so_cancel";
  EXPECT_EQ(out->result, -1);
  EXPECT_EQ(out->code, kSockEINTR);
}

TEST(SockSend, ToAClosedPeerFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action here: a signal would end the test.
  auto [c, a] = tcp_pair();
  sock_close(a.fd);
  a.fd = -1;
  const std::vector<char> block(4096, 'x');
  ssize_t r = 0;
  for (int i = 0; i < 200 && r >= 0; ++i) {
    r = sock_send(c.fd, block.data(), block.size());
    if (r >= 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(sock_errno() == 10032 || sock_errno() == 10054) << sock_errno();
}

}  // namespace
}  // namespace tarvex::platform
