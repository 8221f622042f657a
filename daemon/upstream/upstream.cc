// Placeholder until chaining is built: every chained request fails with a
// general failure, and says why in the log.
#include "daemon/upstream/upstream.h"

#include "daemon/log/log.h"

namespace tarvex {

namespace {
uint8_t not_available(const ClientRecord& client) {
  log_message(kLogSocks, &client, "chaining through a next server is not available yet\n");
  return 1;
}
}  // namespace

uint8_t upstream_connect(ClientRecord& client, sockaddr_in*) { return not_available(client); }
uint8_t upstream_bind(ClientRecord& client, sockaddr_in*, int) { return not_available(client); }
uint8_t upstream_udp_associate(ClientRecord& client, sockaddr_in*) { return not_available(client); }

}  // namespace tarvex
