// The TCP connection to the next server.
#include "daemon/config/model.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"

namespace tarvex {

uint8_t upstream_open(ClientRecord& client) {
  if (!client.own().next_server) return kReplyGeneralFailure;
  sockaddr_in addr = client.own().next_server->server_addr;
  addr.sin_family = AF_INET;
  char ip[16];
  log_message(kLogEvent, &client, "Connecting to socks server at %s:%d\n",
              platform::ipv4_text(addr.sin_addr.s_addr, ip), platform::port_of(addr));
  // A mapper tries its hosts one after another with the same record: the
  // connection of a failed try is not kept.
  client.close_socket(client.remote_socket);
  int fd =
      open_socket(&client, SOCK_STREAM, "Failed to create socket with socks: socket() error: %s\n");
  if (fd < 0) return kReplyGeneralFailure;
  // The record owns the socket from here on, whatever happens next.
  client.set_socket(client.remote_socket, fd);
  if (platform::sock_connect_within(fd, addr, connect_limit_ms(client)) != 0) {
    int err = platform::sock_errno();
    log_message(kLogSocket, &client, "Failed to connect to socks: connect() error: %s\n",
                socket_error_text(err));
    return connect_error_code(err);
  }
  return kReplySucceeded;
}

}  // namespace tarvex
