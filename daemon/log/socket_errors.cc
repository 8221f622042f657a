// Texts of the socket error codes (10000 plus the classic BSD error number).
#include <array>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"

namespace tarvex {

namespace {

// The position is the error number, so an entry added or removed in the middle shifts the text of
// every later code. "Error 0" and "Error 23" keep their places for that reason. The numbers are
// the BSD ones and need not match the host's errno: a refused connection is 61 here, but 111 on
// Linux. The stated size of 82 rejects a surplus entry when compiling, while a missing one would
// leave a null pointer at the end.
constexpr std::array<const char*, 82> kTexts = {
    "Error 0",
    "Not owner",
    "No such file or directory",
    "No such process",
    "Interrupted system call",
    "Input/output error",
    "No such device or address",
    "Argument list too long",
    "Exec format error",
    "Bad file number",
    "No child processes",
    "Resource deadlock avoided",
    "Cannot allocate memory",
    "Permission denied",
    "Bad address",
    "Block device required",
    "Device busy",
    "File exists",
    "Cross-device link",
    "Operation not supported by device",
    "Not a directory",
    "Is a directory",
    "Invalid argument",
    "Error 23",
    "Too many open files",
    "Inappropriate ioctl for device",
    "Text file busy",
    "File too large",
    "No space left on device",
    "Illegal seek",
    "Read-only file system",
    "Too many links",
    "Broken pipe",
    "Numerical argument out of domain",
    "Result too large",
    "Resource temporarily unavailable",
    "Operation now in progress",
    "Operation already in progress",
    "Socket operation on non-socket",
    "Destination address required",
    "Message too long",
    "Protocol wrong type for socket",
    "Protocol not available",
    "Protocol not supported",
    "Socket type not supported",
    "Operation not supported",
    "Protocol family not supported",
    "Address family not supported by protocol family",
    "Address already in use",
    "Can't assign requested address",
    "Network is down",
    "Network is unreachable",
    "Network dropped connection on reset",
    "Software caused connection abort",
    "Connection reset by peer",
    "No buffer space available",
    "Socket is already connected",
    "Socket is not connected",
    "Can't send after socket shutdown",
    "Too many references: can't splice",
    "Operation timed out",
    "Connection refused",
    "Too many levels of symbolic links",
    "File name too long",
    "Host is down",
    "No route to host",
    "Directory not empty",
    "Too many processes",
    "Too many users",
    "Disc quota exceeded",
    "Stale NFS file handle",
    "Too many levels of remote in path",
    "RPC struct is bad",
    "RPC version wrong",
    "RPC prog. not avail",
    "Program version wrong",
    "Bad procedure for program",
    "No locks available",
    "Function not implemented",
    "Inappropriate file type or format",
    "Authentication error",
    "Need authenticator",
};

// The one code outside the table that the socket library names.
constexpr int kOsErrorCode = 10100;

}  // namespace

// The result is a string literal for any code, never null, so callers can pass it straight to %s
// and must not free it.
const char* socket_error_text(int code) {
  // Tested before the table, since 10100 gives index 100, past the last index of 81, and would
  // come out as unknown.
  if (code == kOsErrorCode) return "OS/2 Error";
  const int n = code - platform::kSockBase;
  // The index stays signed until this check, so a code below the base is caught as negative. Code
  // 10081 is the last with a text of its own; 10082 gets the unknown one.
  if (n < 0 || n >= static_cast<int>(kTexts.size())) return "Unknown TCP/IP error";
  return kTexts[static_cast<size_t>(n)];
}

// Reads the error at the time of the call, so ask before another socket call can replace it.
const char* last_socket_error_text() { return socket_error_text(platform::sock_errno()); }

int failed_wait_level() {
  // kLogNotable is 4 and is filtered out at the initial threshold of 2, whereas kLogSocket is
  // negative and passes log_wanted at any threshold.
  return platform::sock_errno() == platform::kSockEINTR ? kLogNotable : kLogSocket;
}

}  // namespace tarvex
