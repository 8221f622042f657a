// The service manager's notification protocol: one datagram per message on
// an AF_UNIX socket, a file path or (with a leading "@") an abstract name.
#include "daemon/platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarvex::platform {

int notify_service_manager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // An unset name, or one in neither form, counts as no manager listening: success, with nothing
  // sent.
  if (!name || (name[0] != '/' && name[0] != '@')) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(name);
  // The longest name is one byte short of sun_path, so a file path keeps a terminating zero from
  // the cleared addr.
  if (len >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, name, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Counts only the name's own bytes: in an abstract name trailing zeros are significant, so
  // sizeof addr would address a different socket.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
  // Taken before close, which may overwrite errno.
  const int rc = sent == static_cast<ssize_t>(state.size()) ? 0 : (sent < 0 ? errno : EMSGSIZE);
  ::close(fd);
  return rc;
}

int notify_reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds, the rest cut off: 12 s and 345678 ns give 12000345.
  const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  return notify_service_manager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

}  // namespace tarvex::platform
