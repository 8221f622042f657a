// The set-up half of UDP ASSOCIATE when the daemon is the last hop.
#include "daemon/direct/direct.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

uint8_t direct_udp_associate(ClientRecord& client, platform::Endpoint* reported) {
  char text[platform::kEndpointTextSize];
  log_message(kLogEvent, &client, "Creating UPD socket for %s:%d\n",
              platform::host_text(client.own().dest_addr, text),
              platform::port_of(client.own().dest_addr));
  if (uint8_t rc = open_association_sockets(client, reported)) return rc;
  // The client is told the daemon's address on the interface of its own
  // connection, with the port of the new socket.
  log_message(kLogDetail, &client, "Listening UDP at %s:%d\n", platform::host_text(*reported, text),
              platform::port_of(*reported));
  return kReplySucceeded;
}

}  // namespace tarvex
