// Placeholder until the relays are built: a relay ends at once and says why.
#include "daemon/socks/relay.h"

#include "daemon/log/log.h"

namespace tarvex {

void tcp_relay(ClientRecord& client) {
  log_message(kLogSocks, &client, "TCP relay is not available in this build\n");
}

void udp_relay(ClientRecord& client) {
  log_message(kLogSocks, &client, "UDP relay is not available in this build\n");
}

}  // namespace tarvex
