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
  const platform::Endpoint& addr = client.own().next_server->server_addr;
  char ip[platform::kEndpointTextSize];
  log_message(kLogEvent, &client, "Connecting to socks server at %s:%d\n",
              platform::host_text(addr, ip), platform::port_of(addr));
  // A mapper tries its hosts one after another with the same record: the
  // connection of a failed try is not kept.
  client.close_socket(client.remote_socket);
  int fd =
      open_socket(&client, SOCK_STREAM, "Failed to create socket with socks: socket() error: %s\n",
                  addr.is_ipv6() ? AF_INET6 : AF_INET);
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
