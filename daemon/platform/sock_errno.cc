// Linux errno values in the classic BSD numbering that the error texts and the
// reply codes are written for.
#include <cerrno>

#include "daemon/platform/net.h"

namespace tarvex::platform {

namespace {

// Offset for errno values without a BSD counterpart: the code lands outside
// the text table and reads "Unknown TCP/IP error".
constexpr int kUnmappedOffset = 1000;

thread_local int t_last_error = 0;

// Linux errno and BSD number, in the BSD order.
struct BsdNumber {
  int linux_errno;
  int bsd;
};
constexpr BsdNumber kBsdNumbers[] = {
    {EPERM, 1},
    {ENOENT, 2},
    {ESRCH, 3},
    {EINTR, 4},
    {EIO, 5},
    {ENXIO, 6},
    {E2BIG, 7},
    {ENOEXEC, 8},
    {EBADF, 9},
    {ECHILD, 10},
    {EDEADLK, 11},
    {ENOMEM, 12},
    {EACCES, 13},
    {EFAULT, 14},
    {ENOTBLK, 15},
    {EBUSY, 16},
    {EEXIST, 17},
    {EXDEV, 18},
    {ENODEV, 19},
    {ENOTDIR, 20},
    {EISDIR, 21},
    {EINVAL, 22},
    {ENFILE, 23},
    {EMFILE, 24},
    {ENOTTY, 25},
    {ETXTBSY, 26},
    {EFBIG, 27},
    {ENOSPC, 28},
    {ESPIPE, 29},
    {EROFS, 30},
    {EMLINK, 31},
    {EPIPE, 32},
    {EDOM, 33},
    {ERANGE, 34},
    {EAGAIN, 35},
    {EINPROGRESS, 36},
    {EALREADY, 37},
    {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},
    {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43},
    {ESOCKTNOSUPPORT, 44},
    {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},
    {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},
    {ENETUNREACH, 51},
    {ENETRESET, 52},
    {ECONNABORTED, 53},
    {ECONNRESET, 54},
    {ENOBUFS, 55},
    {EISCONN, 56},
    {ENOTCONN, 57},
    {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},
    {ETIMEDOUT, 60},
    {ECONNREFUSED, 61},
    {ELOOP, 62},
    {ENAMETOOLONG, 63},
    {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},
    // 67 (too many processes) has no Linux errno.
    {EUSERS, 68},
    {EDQUOT, 69},
    {ESTALE, 70},
    {EREMOTE, 71},
    // 72 to 76 are BSD RPC errors without Linux counterparts.
    {ENOLCK, 77},
    {ENOSYS, 78},
    // 79 to 81 (file type, RPC authentication) have no Linux counterparts.
};

int bsd_number(int e) {
  for (const BsdNumber& n : kBsdNumbers) {
    if (n.linux_errno == e) return n.bsd;
  }
  return -1;
}

}  // namespace

int bsd_socket_error(int linux_errno) {
  if (linux_errno == 0) return 0;
  int n = bsd_number(linux_errno);
  return n < 0 ? kSockBase + kUnmappedOffset + linux_errno : kSockBase + n;
}

int sock_errno() { return t_last_error; }
void set_sock_errno(int code) { t_last_error = code; }
void set_sock_errno_from_errno(int linux_errno) { t_last_error = bsd_socket_error(linux_errno); }

}  // namespace tarvex::platform
