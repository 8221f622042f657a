// UDP ASSOCIATE through a next SOCKS5 server.
#include <memory>

#include "daemon/config/model.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"

namespace tarvex {

uint8_t upstream_udp_associate(ClientRecord& client, platform::Endpoint* reported) {
  uint8_t kind = client.own().next_server ? client.own().next_server->server_kind : 0;
  if (kind != kServerSocks5) return kReplyCommandNotSupported;
  log_message(kLogEvent, &client, "Doing socks%d udp request\n", kind);
  if (uint8_t rc = upstream_open(client)) return rc;
  if (uint8_t rc = upstream_socks5_negotiate(client)) return rc;
  log_message(kLogTrace, &client, "Sending request\n");
  // An RFC 1928 server takes the address of the request as the source of the
  // datagrams it is to accept; the daemon's datagrams come from its own UDP
  // socket, not from the address the client named, so it asks with zeros (any
  // source on the address of this connection).
  const platform::Endpoint any = platform::Endpoint::ipv4(0, 0);
  if (uint8_t rc = upstream_socks5_request(client, kCmdUdpAssociate, &any)) return rc;
  client.upstream_udp_relay = std::make_unique<platform::Endpoint>();
  uint8_t code = upstream_socks5_reply(client, client.upstream_udp_relay.get());
  log_message(kLogTrace, &client, "Response: %d\n", code);
  if (code != 0) return code;
  // The client is told the daemon's address on the interface of its control
  // connection, with the port of the new UDP socket.
  if (uint8_t rc = open_association_sockets(client, reported)) return rc;
  log_message(kLogTrace, &client, "UDP request ok\n");
  return kReplySucceeded;
}

}  // namespace tarvex
