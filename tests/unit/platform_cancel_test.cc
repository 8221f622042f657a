// Cancelling a socket: every blocked call wakes and reports the cancel.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "tests/unit/platform_support.h"

namespace tarvex::platform {
namespace {

// The blocking calls a cancel must wake, each until it fails.
Outcome accept_call(int fd) {
  Endpoint peer;
  // A connection that does get in is closed and the wait goes on, so only a failure ends the loop.
  // The error is read straight after the failing call, before anything else can change it.
  int r;
  while ((r = sock_accept(fd, &peer)) >= 0) sock_close(r);
  return Outcome{r, sock_errno()};
}

Outcome recv_call(int fd) {
  char b[16];
  // One call is enough, as nothing is sent on the TCP pair. Data or an end of stream would show up
  // as a result other than -1.
  ssize_t r = sock_recv(fd, b, sizeof b);
  return Outcome{static_cast<long>(r), sock_errno()};
}

Outcome peek_call(int fd) {
  char b[16];
  ssize_t r = sock_peek(fd, b, sizeof b);
  return Outcome{static_cast<long>(r), sock_errno()};
}

Outcome recvfrom_call(int fd) {
  char b[16];
  Endpoint from;
  ssize_t r;
  // Stray datagrams are skipped. The test is >= 0 because an empty datagram gives 0 and is no
  // failure.
  while ((r = sock_recvfrom(fd, b, sizeof b, &from)) >= 0) {
  }
  return Outcome{static_cast<long>(r), sock_errno()};
}

Outcome wait_readable_call(int fd) {
  const int fds[1] = {fd};
  bool ready[1] = {false};
  int r;
  while ((r = wait_readable(fds, -1, ready)) > 0) drop_stray(fd);
  return Outcome{r, sock_errno()};
}

TEST(SoCancel, WakesEveryBlockedCallAsInterrupted) {
  struct Case {
    const char* what;
    Outcome (*call)(int);
    bool udp;
    bool listening;
  };
  // The two flags pick the socket: a listener, a UDP socket, or, with neither set, the second end
  // of a connected pair.
  const std::vector<Case> cases = {
      {"accept", accept_call, false, true},
      {"recv", recv_call, false, false},
      {"peek", peek_call, false, false},
      {"recvfrom", recvfrom_call, true, false},
  };
  // Each call directly, and the same socket waited on with wait_readable.
  for (bool through_wait : {false, true}) {
    // Sockets are made anew for each case, because a cancelled one stays marked and its next call
    // would not block.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (through_wait ? " via wait_readable" : ""));
      Sock l = c.listening ? tcp_listener() : Sock();
      std::pair<Sock, Sock> pair = (!c.udp && !c.listening) ? tcp_pair() : std::pair<Sock, Sock>();
      Sock u = c.udp ? udp_socket() : Sock();
      const int fd = c.listening ? l.fd : c.udp ? u.fd : pair.second.fd;
      // Through wait_readable the case's own call is not made; the case then only decides which
      // kind of socket is waited on.
      Outcome (*const run)(int) = through_wait ? wait_readable_call : c.call;
      const std::function<Outcome()> call = [run, fd] { return run(fd); };
      auto out = blocked_then(call, [fd] { EXPECT_EQ(so_cancel(fd), 0); });
      ASSERT_TRUE(out) << "still blocked after so_cancel";
      // All calls must agree here, although the raw ones differ after a shutdown: the next test
      // shows accept failing with EINVAL and recv returning 0.
      EXPECT_EQ(out->result, -1);
      EXPECT_EQ(out->code, kSockEINTR);
      EXPECT_STREQ(socket_error_text(out->code), "Interrupted system call");
      EXPECT_TRUE(is_cancelled(fd));
    }
  }
}

// What the cancelling above is built on: shutdown(SHUT_RDWR) wakes the raw
// calls on Linux for each kind of socket.
TEST(SoCancel, ShutdownWakesRawCalls) {
  {
    Sock l = tcp_listener();
    auto out = blocked_then(
        [fd = l.fd] {
          int r;
          while ((r = accept(fd, nullptr, nullptr)) >= 0) close(r);
          return Outcome{r, errno};
        },
        [fd = l.fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, -1);
    EXPECT_EQ(out->code, EINVAL);
  }
  {
    // After the shutdown recv returns 0, just as when the peer closes. The result alone therefore
    // cannot tell a cancel from an end of stream, and errno is not checked because the call did
    // not fail.
    auto [c, a] = tcp_pair();
    auto out = blocked_then(
        [fd = a.fd] {
          char b[4];
          return Outcome{static_cast<long>(recv(fd, b, sizeof b, 0)), errno};
        },
        [fd = a.fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 0);
  }
  {
    Sock u = udp_socket();
    auto out = blocked_then(
        [fd = u.fd] {
          char b[4];
          ssize_t r;
          // Unlike recvfrom_call, this loop stops at 0, since that is what a shut down UDP socket
          // returns.
          while ((r = recvfrom(fd, b, sizeof b, 0, nullptr, nullptr)) > 0) {
          }
          return Outcome{static_cast<long>(r), errno};
        },
        [fd = u.fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 0);
  }
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "poll udp" : "poll tcp");
    Sock u = udp_socket();
    auto pair = tcp_pair();
    const int fd = udp ? u.fd : pair.second.fd;
    auto out = blocked_then(
        [fd] {
          pollfd p{fd, POLLIN, 0};
          // POLLIN without POLLHUP is stray input and is dropped. The hang-up ends the loop, and
          // if it never comes, poll's limit of 10 s does.
          int r;
          while ((r = poll(&p, 1, 10000)) == 1 && !(p.revents & POLLHUP)) drop_stray(fd);
          return Outcome{r, errno, p.revents};
        },
        [fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 1);
    // The mask leaves out other bits the kernel may set; the two named ones must both be there.
    EXPECT_EQ(out->revents & (POLLIN | POLLHUP), POLLIN | POLLHUP);
  }
}

TEST(SoCancel, PeerCloseIsAnEndOfStreamAndCloseForgetsTheMark) {
  auto [c, a] = tcp_pair();
  ASSERT_EQ(sock_send(c.fd, "hi", 2), 2);
  sock_close(c.fd);
  c.fd = -1;
  char b[8];
  // The bytes sent before the close still arrive; only the next read reports the end, and that
  // does not mark the socket as cancelled.
  EXPECT_EQ(sock_recv(a.fd, b, sizeof b), 2);
  EXPECT_EQ(sock_recv(a.fd, b, sizeof b), 0);
  EXPECT_FALSE(is_cancelled(a.fd));

  Sock u = udp_socket();
  const int fd = u.fd;
  ASSERT_EQ(so_cancel(fd), 0);
  EXPECT_TRUE(is_cancelled(fd));
  sock_close(u.fd);
  u.fd = -1;
  // The kernel hands out closed descriptor numbers again. If the mark outlived the close, a new
  // socket with this number would start out cancelled.
  EXPECT_FALSE(is_cancelled(fd));
}

// Whatever error the kernel gives on a cancelled socket (here the peer's
// reset), the caller sees the cancel; a peek leaves what it saw queued.
TEST(SoCancel, ReceiveAndPeekReportTheCancelOverTheKernelsError) {
  for (bool peek : {false, true}) {
    SCOPED_TRACE(peek ? "peek" : "recv");
    auto [c, a] = tcp_pair();
    // Lingering with a time of zero makes the close send a reset instead of an orderly end.
    linger abort_on_close{1, 0};
    ASSERT_EQ(setsockopt(a.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    sock_close(a.fd);
    a.fd = -1;
    pollfd p{c.fd, POLLIN, 0};
    // The reset must have arrived before the cancel, or there would be no kernel error for the
    // cancel to override.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(so_cancel(c.fd), 0);
    char b[8];
    EXPECT_EQ(peek ? sock_peek(c.fd, b, sizeof b) : sock_recv(c.fd, b, sizeof b), -1);
    EXPECT_EQ(sock_errno(), kSockEINTR);
  }
  auto [c, a] = tcp_pair();
  ASSERT_EQ(sock_send(c.fd, "hi", 2), 2);
  char b[8];
  EXPECT_EQ(sock_peek(a.fd, b, sizeof b), 2);
  // The same two bytes come again, which shows that the peek did not consume them.
  EXPECT_EQ(sock_recv(a.fd, b, sizeof b), 2);
  EXPECT_EQ(std::string(b, 2), "hi");
}

// A shut down UDP socket also gives 0 from the raw recvfrom, so sock_recvfrom needs more than the
// result to tell an empty datagram from a cancel.
TEST(SoCancel, EmptyDatagramIsNotACancel) {
  Sock s = udp_socket();
  Sock r = udp_socket_from(s.fd);
  ASSERT_EQ(sock_sendto(s.fd, "", 0, local_address(r.fd)), 0);
  char b[8];
  Endpoint from;
  EXPECT_EQ(sock_recvfrom(r.fd, b, sizeof b, &from), 0);
  EXPECT_EQ(ntohs(from.port_net()), ntohs(local_address(s.fd).port_net()));
}

}  // namespace
}  // namespace tarvex::platform
