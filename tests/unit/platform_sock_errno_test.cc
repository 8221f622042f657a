// Error numbers: Linux errno in the BSD numbering, per thread, with texts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "tests/unit/net_support.h"
#include "tests/unit/platform_support.h"

namespace tarvex::platform {
namespace {

TEST(SockErrno, LinuxErrnoInBsdNumbering) {
  const std::vector<std::pair<int, int>> cases = {
      {0, 0},
      {EPERM, 10001},
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {EPIPE, 10032},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},
      {EOPNOTSUPP, 10045},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {ELOOP, 10062},
      {ENAMETOOLONG, 10063},
      {EHOSTDOWN, 10064},
      {EHOSTUNREACH, 10065},
      {ENOTEMPTY, 10066},
      {EDQUOT, 10069},
      {ENOSYS, 10078},
  };
  for (const auto& [e, code] : cases) EXPECT_EQ(bsd_socket_error(e), code) << e;
  // Linux errors without a BSD number read as unknown, never as another text.
  for (int e : {EPROTO, ENOTRECOVERABLE, EKEYEXPIRED}) {
    EXPECT_STREQ(socket_error_text(bsd_socket_error(e)), "Unknown TCP/IP error") << e;
  }
}

TEST(SockErrno, FailedCallsLeaveTheirCodeAndText) {
  // A bound socket that does not listen refuses connections.
  Sock closed(sock_socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(sock_bind(closed.fd, loopback()), 0);
  Sock c(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_connect(c.fd, local_address(closed.fd)), -1);
  EXPECT_EQ(sock_errno(), 10061);
  EXPECT_STREQ(last_socket_error_text(), "Connection refused");

  Sock l = tcp_listener();
  Sock other(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_bind(other.fd, local_address(l.fd)), -1);
  EXPECT_STREQ(last_socket_error_text(), "Address already in use");

  // The last error belongs to the calling thread.
  std::thread([] { EXPECT_EQ(sock_errno(), 0); }).join();
}

}  // namespace
}  // namespace tarvex::platform
