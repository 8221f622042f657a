// The socket wrappers: every failure leaves its 10000 + BSD code as the
// thread's last socket error; a cancelled socket reports kSockEINTR.
#include "daemon/platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "daemon/platform/cancel_marks.h"

namespace tarvex::platform {

namespace {

sockaddr* as_sa(sockaddr_storage* a) { return reinterpret_cast<sockaddr*>(a); }

// Records a failure: a cancelled socket reads as interrupted whatever errno is.
int fail(int fd, int linux_errno) {
  if (fd >= 0 && is_cancelled(fd)) {
    set_sock_errno(kSockEINTR);
  } else {
    set_sock_errno_from_errno(linux_errno);
  }
  return -1;
}

// A blocking connect interrupted by a signal goes on in the background; wait
// for its outcome.
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return fail(fd, errno);
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(fd, errno);
  return err == 0 ? 0 : fail(fd, err);
}

// Waits up to timeout_ms for a non-blocking connect to end; 0 or the Linux
// error number (ETIMEDOUT when the time ran out).
int wait_connected(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r == 0) return ETIMEDOUT;
    if (r > 0) break;
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

int sock_socket(int domain, int type, int protocol) {
  int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail(-1, errno);
  clear_cancelled(fd);
  return fd;
}

int sock_close(int fd) {
  if (fd < 0) return fail(-1, EBADF);
  // Forget the mark before the number can be reused.
  clear_cancelled(fd);
  return close(fd) == 0 ? 0 : fail(-1, errno);
}

int sock_bind(int fd, const Endpoint& addr) {
  return bind(fd, addr.sa(), addr.sa_len()) == 0 ? 0 : fail(fd, errno);
}

int sock_listen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : fail(fd, errno); }

int sock_accept(int fd, Endpoint* peer, bool limited) {
  for (;;) {
    sockaddr_storage tmp{};
    socklen_t len = sizeof tmp;
    int c = accept4(fd, as_sa(&tmp), &len, SOCK_CLOEXEC);
    if (c >= 0) {
      clear_cancelled(c);
      if (peer) *peer = Endpoint::from_sockaddr(as_sa(&tmp), len);
      // A receive on a client's socket waits as long as its caller says.
      timeval none{};
      if (limited && setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) {
        int e = errno;
        sock_close(c);
        return fail(fd, e);
      }
      return c;
    }
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

int sock_limit_accept_wait(int listener, int ms) {
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  if (setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    return fail(listener, errno);
  return 0;
}

int sock_connect(int fd, const Endpoint& addr) {
  // A socket cancelled before its connect would connect all the same.
  if (is_cancelled(fd)) return fail(fd, EINTR);
  if (connect(fd, addr.sa(), addr.sa_len()) == 0) return 0;
  if (errno == EINTR && !is_cancelled(fd)) return finish_interrupted_connect(fd);
  return fail(fd, errno);
}

namespace {

// A blocking connect, bounded by the send time-out (which Linux applies to a
// connect too): a connection made at once, as on loopback, costs no wait and
// no mode changes. Returns 0 or the error, before fail() records it.
int connect_by_send_timeout(int fd, const Endpoint& addr, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int err = connect(fd, addr.sa(), addr.sa_len()) == 0 ? 0 : errno;
  // The time ran out while the connection was still being made.
  if (err == EINPROGRESS) err = ETIMEDOUT;
  // A signal: the connection goes on being made, for the time that is left.
  if (err == EINTR && !is_cancelled(fd)) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    err = wait_connected(fd, static_cast<int>(std::max<int64_t>(0, left.count())));
  }
  // A cancel wakes the wait; the connection may even have been made.
  if (err == 0 && is_cancelled(fd)) err = EINTR;
  if (sock_set_send_timeout(fd, 0) != 0 && err == 0) err = errno;
  return err;
}

// The fallback where the send time-out cannot serve: a non-blocking connect
// and a bounded wait.
int connect_nonblocking(int fd, const Endpoint& addr, int timeout_ms) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = connect(fd, addr.sa(), addr.sa_len()) == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) err = wait_connected(fd, timeout_ms);
  // A cancel wakes the wait; the connection may even have been made.
  if (err == 0 && is_cancelled(fd)) err = EINTR;
  if (fcntl(fd, F_SETFL, flags) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int sock_connect_within(int fd, const Endpoint& addr, int timeout_ms) {
  if (timeout_ms < 0) return sock_connect(fd, addr);
  if (is_cancelled(fd)) return fail(fd, EINTR);
  // Below 1 ms the send time-out would mean none.
  int err = timeout_ms >= 1 && sock_set_send_timeout(fd, timeout_ms) == 0
                ? connect_by_send_timeout(fd, addr, timeout_ms)
                : connect_nonblocking(fd, addr, timeout_ms);
  return err == 0 ? 0 : fail(fd, err);
}

int sock_getsockname(int fd, Endpoint* addr) {
  sockaddr_storage tmp{};
  socklen_t len = sizeof tmp;
  if (getsockname(fd, as_sa(&tmp), &len) != 0) return fail(fd, errno);
  *addr = Endpoint::from_sockaddr(as_sa(&tmp), len);
  return 0;
}

int sock_setsockopt_int(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0 ? 0 : fail(fd, errno);
}

int sock_set_send_timeout(int fd, int timeout_ms) {
  timeval tv{};
  if (timeout_ms > 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : fail(fd, errno);
}

int sock_set_keepalive(int fd, int idle_s) {
  constexpr int kProbes = 3;
  const int interval = std::max(1, idle_s / 3);
  if (sock_setsockopt_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0 ||
      sock_setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s) != 0 ||
      sock_setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval) != 0 ||
      sock_setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT, kProbes) != 0)
    return -1;
  return 0;
}

int sock_take_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = EPIPE;
  fail(fd, err);
  return sock_errno();
}

namespace {

ssize_t receive(int fd, void* buf, size_t len, int flags) {
  for (;;) {
    ssize_t n = recv(fd, buf, len, flags);
    if (n > 0) return n;
    if (n == 0) {
      // A cancel looks like an end of stream from the kernel's side.
      if (is_cancelled(fd)) return fail(fd, 0);
      return 0;
    }
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

}  // namespace

ssize_t sock_recv(int fd, void* buf, size_t len) { return receive(fd, buf, len, 0); }

ssize_t sock_peek(int fd, void* buf, size_t len) { return receive(fd, buf, len, MSG_PEEK); }

ssize_t sock_send(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
  return static_cast<ssize_t>(len);
}

namespace {

ssize_t recvfrom_flags(int fd, void* buf, size_t len, Endpoint* from, size_t* whole, int flags) {
  for (;;) {
    sockaddr_storage tmp{};
    socklen_t alen = sizeof tmp;
    // With MSG_TRUNC Linux gives the datagram's own length.
    ssize_t n = recvfrom(fd, buf, len, flags | (whole ? MSG_TRUNC : 0), as_sa(&tmp), &alen);
    if (n >= 0) {
      // An empty datagram is legal, but after a cancel recvfrom also gives 0.
      if (n == 0 && is_cancelled(fd)) return fail(fd, 0);
      if (from) *from = Endpoint::from_sockaddr(as_sa(&tmp), alen);
      if (whole) *whole = static_cast<size_t>(n);
      return std::min(n, static_cast<ssize_t>(len));
    }
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

}  // namespace

ssize_t sock_recvfrom(int fd, void* buf, size_t len, Endpoint* from, size_t* whole) {
  return recvfrom_flags(fd, buf, len, from, whole, 0);
}

ssize_t sock_recvfrom_queued(int fd, void* buf, size_t len, Endpoint* from, size_t* whole) {
  return recvfrom_flags(fd, buf, len, from, whole, MSG_DONTWAIT);
}

ssize_t sock_sendto(int fd, const void* buf, size_t len, const Endpoint& to) {
  for (;;) {
    ssize_t n = sendto(fd, buf, len, MSG_NOSIGNAL, to.sa(), to.sa_len());
    if (n >= 0) return n;
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

int sock_shutdown_write(int fd) { return shutdown(fd, SHUT_WR) == 0 ? 0 : fail(fd, errno); }

int sock_ipv6_only(int fd, bool on) {
  return sock_setsockopt_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

ssize_t sock_sendto_dual(int fd, const void* buf, size_t len, const Endpoint& to) {
  if (to.is_ipv6()) return sock_sendto(fd, buf, len, to);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = to.port_net();
  mapped.sin6_addr.s6_addr[10] = 0xff;
  mapped.sin6_addr.s6_addr[11] = 0xff;
  const uint32_t v4 = to.ipv4_net();
  std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4, sizeof v4);
  for (;;) {
    ssize_t n = sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&mapped),
                       sizeof mapped);
    if (n >= 0) return n;
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

bool local_address_towards(const Endpoint& dest, Endpoint* local) {
  int fd = socket(dest.is_ipv6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Endpoint to = dest;
  to.set_port_net(htons(9));  // any port: a UDP connect sends nothing
  bool ok = connect(fd, to.sa(), to.sa_len()) == 0;
  sockaddr_storage tmp{};
  socklen_t len = sizeof tmp;
  ok = ok && getsockname(fd, as_sa(&tmp), &len) == 0;
  close(fd);
  if (!ok) return false;
  *local = Endpoint::from_sockaddr(as_sa(&tmp), len);
  local->set_port_net(0);
  return true;
}

char* ipv4_text(uint32_t addr_net, char* buf) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_net);
  // Same text as inet_ntoa, without its shared static buffer.
  snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

}  // namespace tarvex::platform
