// CONNECT when the daemon is the last hop.
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_record.h"
#include "daemon/session/direct.h"

namespace tarvex {

uint8_t connect_error_code(int sock_error) {
  switch (sock_error) {
    case 10049:
      return 4;
    case 10051:
      return 3;
    case 10060:
      return 6;
    case 10061:
      return 5;
    default:
      return 1;
  }
}

uint8_t direct_connect(ClientRecord& client, sockaddr_in* reported) {
  char text[16];
  log_message(2, &client, "Connecting to %s:%d\n",
              platform::ipv4_text(client.dest_addr.sin_addr.s_addr, text),
              platform::port_of(client.dest_addr));
  // A mapper tries its hosts one after another with the same record: the
  // connection of a failed try is not kept.
  if (int old = client.remote_socket.exchange(-1); old >= 0) platform::sock_close(old);
  int fd = platform::sock_socket(AF_INET, SOCK_STREAM, 0);
  client.remote_socket = fd;
  if (fd < 0) {
    log_message(kLogSocket, &client, "Failed to create socket with peer: socket() error: %s\n",
                last_socket_error_text());
    return 1;
  }
  if (platform::sock_connect(fd, client.dest_addr) != 0) {
    int error = platform::sock_errno();
    log_message(kLogSocket, &client, "Failed to connect to peer: connect() error: %s\n",
                socket_error_text(error));
    return connect_error_code(error);
  }
  if (platform::sock_getsockname(fd, reported) != 0) {
    log_message(kLogSocket, &client, "getsockname() error: %s\n", last_socket_error_text());
    return 1;
  }
  log_message(3, &client, "Connected to peer at %s:%d\n",
              platform::ipv4_text(reported->sin_addr.s_addr, text), platform::port_of(*reported));
  return 0;
}

}  // namespace tarvex
