// The set-up half of UDP ASSOCIATE when the daemon is the last hop.
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_record.h"
#include "daemon/session/direct.h"
#include "daemon/session/sockets.h"

namespace tarvex {

uint8_t direct_udp_associate(ClientRecord& client, sockaddr_in* reported) {
  char text[16];
  log_message(kLogEvent, &client, "Creating UPD socket for %s:%d\n",
              platform::ipv4_text(client.dest_addr.sin_addr.s_addr, text),
              platform::port_of(client.dest_addr));
  client.set_socket(client.udp_socket, open_udp_socket(0, 0));
  if (client.udp_socket < 0) return kReplyGeneralFailure;
  sockaddr_in local{};
  if (platform::sock_getsockname(client.udp_socket, reported) != 0 ||
      platform::sock_getsockname(client.client_socket, &local) != 0) {
    log_message(kLogSocket, &client, "getsockname() error: %s\n", last_socket_error_text());
    return kReplyGeneralFailure;
  }
  // The client is told the daemon's address on the interface of its own
  // connection, with the port of the new socket.
  reported->sin_addr = local.sin_addr;
  log_message(kLogDetail, &client, "Listening UDP at %s:%d\n",
              platform::ipv4_text(reported->sin_addr.s_addr, text), platform::port_of(*reported));
  return kReplySucceeded;
}

}  // namespace tarvex
