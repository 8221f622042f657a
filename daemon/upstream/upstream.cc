// Placeholder until chaining is built: every chained request fails with a
// general failure.
#include "daemon/upstream/upstream.h"

namespace tarvex {

uint8_t upstream_connect(ClientRecord&, sockaddr_in*) { return 1; }
uint8_t upstream_bind(ClientRecord&, sockaddr_in*, int) { return 1; }
uint8_t upstream_udp_associate(ClientRecord&, sockaddr_in*) { return 1; }

}  // namespace tarvex
