// Socket cancelling: shutdown(SHUT_RDWR) wakes every thread blocked in accept,
// recv, recvfrom or poll on the socket (listening, connected and UDP sockets
// alike on Linux); the mark tells the woken call that it was cancelled.
#include <sys/socket.h>

#include <cerrno>
#include <unordered_set>

#include "daemon/platform/cancel_marks.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"

namespace tarvex::platform {

namespace {

Mutex g_marks_mutex;
std::unordered_set<int> g_marks GUARDED_BY(g_marks_mutex);

}  // namespace

void mark_cancelled(int fd) {
  MutexLock lock(g_marks_mutex);
  g_marks.insert(fd);
}

void clear_cancelled(int fd) {
  MutexLock lock(g_marks_mutex);
  g_marks.erase(fd);
}

bool is_cancelled(int fd) {
  MutexLock lock(g_marks_mutex);
  return g_marks.count(fd) != 0;
}

int so_cancel(int fd) {
  if (fd < 0) {
    set_sock_errno_from_errno(EBADF);
    return -1;
  }
  // Mark first, so that the woken thread already sees it.
  mark_cancelled(fd);
  // An unconnected UDP socket reports ENOTCONN but is woken all the same.
  if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    set_sock_errno_from_errno(errno);
    return -1;
  }
  return 0;
}

}  // namespace tarvex::platform
