// Placeholder until the relays are built.
#include "daemon/socks/relay.h"

namespace tarvex {

void tcp_relay(ClientRecord&) {}
void udp_relay(ClientRecord&) {}

}  // namespace tarvex
