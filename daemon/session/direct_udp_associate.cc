// The set-up half of UDP ASSOCIATE when the daemon is the last hop.
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_record.h"
#include "daemon/session/direct.h"
#include "daemon/session/sockets.h"

namespace tarvex {

uint8_t open_association_sockets(ClientRecord& client, sockaddr_in* reported) {
  sockaddr_in local{};
  if (local_address(client, client.client_socket, &local) != 0) return kReplyGeneralFailure;
  // Datagrams for the association are taken only on the address the client
  // reached us at, not on every interface.
  client.set_socket(client.udp_socket, open_udp_socket(local.sin_addr.s_addr, 0));
  if (client.udp_socket < 0) return kReplyGeneralFailure;
  // Peers may be anywhere: their socket leaves by whatever address routes there.
  client.set_socket(client.peer_udp_socket, open_udp_socket(0, 0));
  if (client.peer_udp_socket < 0) return kReplyGeneralFailure;
  if (local_address(client, client.udp_socket, reported) != 0) return kReplyGeneralFailure;
  return kReplySucceeded;
}

uint8_t direct_udp_associate(ClientRecord& client, sockaddr_in* reported) {
  char text[16];
  log_message(kLogEvent, &client, "Creating UPD socket for %s:%d\n",
              platform::ipv4_text(client.dest_addr.sin_addr.s_addr, text),
              platform::port_of(client.dest_addr));
  if (uint8_t rc = open_association_sockets(client, reported)) return rc;
  // The client is told the daemon's address on the interface of its own
  // connection, with the port of the new socket.
  log_message(kLogDetail, &client, "Listening UDP at %s:%d\n",
              platform::ipv4_text(reported->sin_addr.s_addr, text), platform::port_of(*reported));
  return kReplySucceeded;
}

}  // namespace tarvex
