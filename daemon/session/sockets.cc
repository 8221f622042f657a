// The two socket helpers every listener and UDP relay uses.
#include "daemon/session/sockets.h"

#include <sys/socket.h>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"

namespace tarvex {

int open_listening_socket(uint32_t addr_net, uint16_t port_net) {
  int fd = platform::sock_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    log_message(kLogSocket, nullptr, "Socket(): %s\n", last_socket_error_text());
    return -1;
  }
  // Without the option a restart may find the port still held; the bind
  // then says so.
  if (platform::sock_setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
    log_message(kLogStep, nullptr, "setsockopt() error %s\n", last_socket_error_text());
  char dotted[16];
  log_message(kLogStep, nullptr, "Binding to %s:%d\n", platform::ipv4_text(addr_net, dotted),
              ntohs(port_net));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = addr_net;
  addr.sin_port = port_net;
  if (platform::sock_bind(fd, addr) != 0) {
    log_message(kLogSocket, nullptr, "Bind(): %s\n", last_socket_error_text());
    platform::sock_close(fd);
    return -1;
  }
  // A queue of 5, as small systems once had, makes Linux drop the SYNs of a
  // burst of connects: those clients stall for a second before they retry.
  constexpr int kBacklog = 128;
  if (platform::sock_listen(fd, kBacklog) != 0) {
    log_message(kLogSocket, nullptr, "Listen(): %s\n", last_socket_error_text());
    platform::sock_close(fd);
    return -1;
  }
  return fd;
}

int open_udp_socket(uint32_t addr_net, uint16_t port_net) {
  int fd = platform::sock_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    log_message(kLogSocket, nullptr, "Failed to create socket for udp: socket() error: %s\n",
                last_socket_error_text());
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = addr_net;
  addr.sin_port = port_net;
  if (platform::sock_bind(fd, addr) != 0) {
    log_message(kLogSocket, nullptr, "Failed to bind socket: bind() error: %s\n",
                last_socket_error_text());
    platform::sock_close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tarvex
