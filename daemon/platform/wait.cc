// Waiting for readable sockets with a time-out in milliseconds (-1 = no limit).
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "daemon/platform/net.h"

namespace tarvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

// poll, retried on EINTR with whatever time is left.
int poll_retrying(std::span<pollfd> p, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait = timeout_ms;
  for (;;) {
    int n = poll(p.data(), p.size(), wait);
    if (n >= 0 || errno != EINTR) return n;
    if (timeout_ms < 0) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    wait = static_cast<int>(left);
  }
}

}  // namespace

int wait_readable(std::span<const int> fds, int timeout_ms, std::span<bool> ready) {
  // The few sockets a thread waits for need no allocation: a wait must not
  // fail when memory is short.
  constexpr size_t kInPlace = 4;
  std::array<pollfd, kInPlace> in_place{};
  std::vector<pollfd> more;
  if (fds.size() > kInPlace) more.resize(fds.size());
  const std::span<pollfd> p = more.empty() ? std::span(in_place).first(fds.size()) : more;
  for (size_t i = 0; i < fds.size(); ++i) {
    p[i] = pollfd{fds[i], POLLIN, 0};
    if (i < ready.size()) ready[i] = false;
    if (fds[i] >= 0 && is_cancelled(fds[i])) {
      set_sock_errno(kSockEINTR);
      return -1;
    }
  }
  int n = poll_retrying(p, timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) {
    set_sock_errno_from_errno(errno);
    return -1;
  }
  int count = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    if (is_cancelled(p[i].fd)) {
      set_sock_errno(kSockEINTR);
      return -1;
    }
    if (p[i].revents & POLLNVAL) {
      set_sock_errno_from_errno(EBADF);
      return -1;
    }
    if (i < ready.size()) ready[i] = true;
    ++count;
  }
  return count;
}

int wait_accept_or_end(int listener, int watched, int timeout_ms) {
  for (int fd : {listener, watched}) {
    if (is_cancelled(fd)) {
      set_sock_errno(kSockEINTR);
      return -1;
    }
  }
  // POLLRDHUP: the peer has ended its sending, whatever is still unread.
  std::array<pollfd, 2> p = {pollfd{listener, POLLIN, 0}, pollfd{watched, POLLRDHUP, 0}};
  int n = poll_retrying(p, timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) {
    set_sock_errno_from_errno(errno);
    return -1;
  }
  if (n == 0) return 0;
  for (const pollfd& q : p) {
    if (q.revents == 0) continue;
    if (is_cancelled(q.fd)) {
      set_sock_errno(kSockEINTR);
      return -1;
    }
    if (q.revents & POLLNVAL) {
      set_sock_errno_from_errno(EBADF);
      return -1;
    }
  }
  return (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 2 : 1;
}

}  // namespace tarvex::platform
