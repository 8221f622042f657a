#include "probe/bounded_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace probe {

namespace {

constexpr int kWaitMs = kWaitSeconds * 1000;

std::string error_text(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by the peer";
    case EPIPE:
      return "connection closed by the peer";
    case ETIMEDOUT:
      return "timed out";
    default:
      return std::strerror(error);
  }
}

// Waits for events on fd; 1 ready, 0 timed out, -1 failed (errno set).
int wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A signal only interrupts the wait, so poll starts again with the full kWaitMs.
    int r = poll(&p, 1, kWaitMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

bool resolve_ipv4(const char* host, in_addr* out, std::string* why) {
  if (inet_pton(AF_INET, host, out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0 || !found) {
    *why = std::string("cannot resolve ") + host + ": " +
           (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return false;
  }
  *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

bool parse_ipv6(const char* host, in6_addr* out) {
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

int connect_bounded(int fd, const sockaddr* to, socklen_t len, std::string* why) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *why = std::string("connect: ") + std::strerror(errno);
    return -1;
  }
  int error = 0;
  if (connect(fd, to, len) != 0) error = errno;
  if (error == EINPROGRESS || error == EINTR) {
    int r = wait_for(fd, POLLOUT);
    if (r == 0) {
      *why = "no connection within " + std::to_string(kWaitSeconds) + " s";
      return -1;
    }
    socklen_t len = sizeof error;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  }
  if (error != 0) {
    *why = error_text(error);
    return -1;
  }
  // The exchange itself is bounded by waits before each receive.
  if (fcntl(fd, F_SETFL, flags) != 0) {
    *why = std::string("connect: ") + std::strerror(errno);
    return -1;
  }
  return 0;
}

ssize_t recv_bounded(int fd, uint8_t* buffer, size_t size, std::string* why) {
  int r = wait_for(fd, POLLIN);
  if (r == 0) {
    *why = "no answer within " + std::to_string(kWaitSeconds) + " s";
    return -1;
  }
  // When poll fails, recv is skipped so errno still holds poll's error.
  ssize_t n = r < 0 ? -1 : recv(fd, buffer, size, 0);
  if (n < 0) *why = error_text(errno);
  if (n == 0) *why = "connection closed by the mapper";
  return n;
}

// A short count has no errno: 2 of 3 gives "sent 2 of 3 bytes".
std::string send_failure(ssize_t n, size_t wanted, int error) {
  if (n < 0) return error_text(error);
  return "sent " + std::to_string(n) + " of " + std::to_string(wanted) + " bytes";
}

}  // namespace probe
