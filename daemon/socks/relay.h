// Relaying data between a client and the connection its request produced.
#pragma once

namespace tarvex {

struct ClientRecord;

void tcp_relay(ClientRecord& client);
void udp_relay(ClientRecord& client);

}  // namespace tarvex
