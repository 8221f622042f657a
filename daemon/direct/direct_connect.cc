// CONNECT when the daemon is the last hop.
#include "daemon/direct/direct.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

uint8_t connect_once(ClientRecord& client, platform::Endpoint* reported) {
  char text[platform::kEndpointTextSize];
  // Every client comes by here: its dotted addresses only when logged.
  if (log_wanted(kLogEvent)) {
    log_message(kLogEvent, &client, "Connecting to %s:%d\n",
                platform::host_text(client.own().dest_addr, text),
                platform::port_of(client.own().dest_addr));
  }
  // A mapper tries its hosts one after another with the same record: the
  // connection of a failed try is not kept.
  client.close_socket(client.remote_socket);
  int fd =
      open_socket(&client, SOCK_STREAM, "Failed to create socket with peer: socket() error: %s\n",
                  client.own().dest_addr.is_ipv6() ? AF_INET6 : AF_INET);
  client.set_socket(client.remote_socket, fd);
  if (fd < 0) return kReplyGeneralFailure;
  if (platform::sock_connect_within(fd, client.own().dest_addr, connect_limit_ms(client)) != 0) {
    int error = platform::sock_errno();
    log_message(kLogSocket, &client, "Failed to connect to peer: connect() error: %s\n",
                socket_error_text(error));
    return connect_error_code(error);
  }
  if (local_address(client, fd, reported) != 0) return kReplyGeneralFailure;
  if (log_wanted(kLogDetail)) {
    log_message(kLogDetail, &client, "Connected to peer at %s:%d\n",
                platform::host_text(*reported, text), platform::port_of(*reported));
  }
  return kReplySucceeded;
}

}  // namespace

// A name's further addresses are tried in turn, IPv4 first: the order of
// the lookup, one connect at a time.
uint8_t direct_connect(ClientRecord& client, platform::Endpoint* reported) {
  uint8_t code = connect_once(client, reported);
  std::vector<platform::Endpoint>& more = client.dest_more;
  while (code != kReplySucceeded && !more.empty()) {
    client.set_dest_addr(more.front());
    more.erase(more.begin());
    code = connect_once(client, reported);
  }
  return code;
}

}  // namespace tarvex
