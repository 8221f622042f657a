#include "daemon/platform/relay_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>

#include "daemon/platform/net.h"

namespace tarvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

int fail(int fd, int linux_errno) {
  if (platform::is_cancelled(fd))
    platform::set_sock_errno(platform::kSockEINTR);
  else
    platform::set_sock_errno_from_errno(linux_errno);
  return -1;
}

}  // namespace

int relay_wait(const int* fds, int n, int timeout_ms, bool* ready, unsigned ends_only) {
  assert(n >= 1 && n <= 3);
  pollfd p[3];
  for (int i = 0; i < n; ++i) {
    // Asked for no event, poll still reports a hang-up and an error.
    p[i] = pollfd{fds[i], static_cast<short>((ends_only >> i) & 1 ? 0 : POLLIN), 0};
    ready[i] = false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait = timeout_ms < 0 ? -1 : timeout_ms;
  int got;
  while ((got = poll(p, n, wait)) < 0) {
    if (errno != EINTR) {
      platform::set_sock_errno_from_errno(errno);
      return -1;
    }
    if (timeout_ms < 0) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    wait = static_cast<int>(left);
  }
  int count = 0;
  for (int i = 0; i < n; ++i) {
    short ev = p[i].revents;
    if ((ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    // A cancel shows as a hang-up, so only then is the mark worth a look.
    if ((ev & (POLLHUP | POLLERR | POLLNVAL)) && platform::is_cancelled(fds[i])) {
      platform::set_sock_errno(platform::kSockEINTR);
      return -1;
    }
    if (ev & POLLNVAL) {
      platform::set_sock_errno_from_errno(EBADF);
      return -1;
    }
    ready[i] = true;
    ++count;
  }
  return count;
}

SplicePipe::~SplicePipe() {
  for (int fd : fd_) {
    if (fd < 0) continue;
    // Only a descriptor that is not open can fail here: a fault of ours. An
    // interrupted close has closed it all the same on Linux.
    [[maybe_unused]] int rc = close(fd);
    assert(rc == 0 || errno == EINTR);
  }
}

bool SplicePipe::open() {
  if (is_open()) return true;
  if (refused_) return false;
  refused_ = true;
  if (pipe2(fd_, O_CLOEXEC) != 0) {
    fd_[0] = fd_[1] = -1;
    return false;
  }
  // The system's pipe limits (fs.pipe-max-size, and the pages one user's
  // pipes may hold) may refuse the size: then a smaller one, down to the
  // default; a user over the limit gets tiny pipes, and then none is used.
  for (size_t want = kSpliceChunk; want > kSpliceMinPipe; want /= 4)
    if (fcntl(fd_[0], F_SETPIPE_SZ, static_cast<int>(want)) >= 0) break;
  int got = fcntl(fd_[0], F_GETPIPE_SZ);
  if (got < static_cast<int>(kSpliceMinPipe)) {
    for (int& fd : fd_) {
      close(fd);
      fd = -1;
    }
    return false;
  }
  capacity_ = static_cast<size_t>(got);
  refused_ = false;
  return true;
}

ssize_t SplicePipe::receive(int from, size_t max) {
  for (;;) {
    ssize_t n = splice(from, nullptr, fd_[1], nullptr, max, SPLICE_F_MOVE);
    if (n > 0) return n;
    if (n == 0) return platform::is_cancelled(from) ? fail(from, 0) : 0;
    if (errno == EINTR && !platform::is_cancelled(from)) continue;
    return fail(from, errno);
  }
}

ssize_t SplicePipe::send(int to, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = splice(fd_[0], nullptr, to, nullptr, len - done, SPLICE_F_MOVE);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && !platform::is_cancelled(to)) continue;
    return fail(to, n == 0 ? EPIPE : errno);
  }
  return static_cast<ssize_t>(len);
}

}  // namespace tarvex::platform
