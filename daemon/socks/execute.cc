// Placeholder until the direct operations are built: each fails with a general
// failure and says so in the log.
#include "daemon/socks/execute.h"

#include "daemon/log/log.h"

namespace tarvex {

uint8_t direct_connect(ClientRecord& client, sockaddr_in*) {
  log_message(kLogSocks, &client, "CONNECT is not available in this build\n");
  return 1;
}

uint8_t direct_bind(ClientRecord& client, sockaddr_in*, int) {
  log_message(kLogSocks, &client, "BIND is not available in this build\n");
  return 1;
}

uint8_t direct_udp_associate(ClientRecord& client, sockaddr_in*) {
  log_message(kLogSocks, &client, "UDP ASSOCIATE is not available in this build\n");
  return 1;
}

int find_gate(uint32_t*) { return 1; }

}  // namespace tarvex
