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

int bsd_number(int e) {
  switch (e) {
    case EPERM:
      return 1;
    case ENOENT:
      return 2;
    case ESRCH:
      return 3;
    case EINTR:
      return 4;
    case EIO:
      return 5;
    case ENXIO:
      return 6;
    case E2BIG:
      return 7;
    case ENOEXEC:
      return 8;
    case EBADF:
      return 9;
    case ECHILD:
      return 10;
    case EDEADLK:
      return 11;
    case ENOMEM:
      return 12;
    case EACCES:
      return 13;
    case EFAULT:
      return 14;
    case ENOTBLK:
      return 15;
    case EBUSY:
      return 16;
    case EEXIST:
      return 17;
    case EXDEV:
      return 18;
    case ENODEV:
      return 19;
    case ENOTDIR:
      return 20;
    case EISDIR:
      return 21;
    case EINVAL:
      return 22;
    case ENFILE:
      return 23;
    case EMFILE:
      return 24;
    case ENOTTY:
      return 25;
    case ETXTBSY:
      return 26;
    case EFBIG:
      return 27;
    case ENOSPC:
      return 28;
    case ESPIPE:
      return 29;
    case EROFS:
      return 30;
    case EMLINK:
      return 31;
    case EPIPE:
      return 32;
    case EDOM:
      return 33;
    case ERANGE:
      return 34;
    case EAGAIN:
      return 35;  // also EWOULDBLOCK
    case EINPROGRESS:
      return 36;
    case EALREADY:
      return 37;
    case ENOTSOCK:
      return 38;
    case EDESTADDRREQ:
      return 39;
    case EMSGSIZE:
      return 40;
    case EPROTOTYPE:
      return 41;
    case ENOPROTOOPT:
      return 42;
    case EPROTONOSUPPORT:
      return 43;
    case ESOCKTNOSUPPORT:
      return 44;
    case EOPNOTSUPP:
      return 45;  // also ENOTSUP
    case EPFNOSUPPORT:
      return 46;
    case EAFNOSUPPORT:
      return 47;
    case EADDRINUSE:
      return 48;
    case EADDRNOTAVAIL:
      return 49;
    case ENETDOWN:
      return 50;
    case ENETUNREACH:
      return 51;
    case ENETRESET:
      return 52;
    case ECONNABORTED:
      return 53;
    case ECONNRESET:
      return 54;
    case ENOBUFS:
      return 55;
    case EISCONN:
      return 56;
    case ENOTCONN:
      return 57;
    case ESHUTDOWN:
      return 58;
    case ETOOMANYREFS:
      return 59;
    case ETIMEDOUT:
      return 60;
    case ECONNREFUSED:
      return 61;
    case ELOOP:
      return 62;
    case ENAMETOOLONG:
      return 63;
    case EHOSTDOWN:
      return 64;
    case EHOSTUNREACH:
      return 65;
    case ENOTEMPTY:
      return 66;
    // 67 (too many processes) has no Linux errno.
    case EUSERS:
      return 68;
    case EDQUOT:
      return 69;
    case ESTALE:
      return 70;
    case EREMOTE:
      return 71;
    // 72 to 76 are BSD RPC errors without Linux counterparts.
    case ENOLCK:
      return 77;
    case ENOSYS:
      return 78;
    // 79 to 81 (file type, RPC authentication) have no Linux counterparts.
    default:
      return -1;
  }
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
