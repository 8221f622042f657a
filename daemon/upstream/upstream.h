// Chaining a request through a next server (SOCKS5, SOCKS4 or HTTP CONNECT).
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tarvex {

struct ClientRecord;

// Same contract as the direct operations: a SOCKS5 reply code (0 = success),
// reported filled with the address for the client's reply.
uint8_t upstream_connect(ClientRecord& client, sockaddr_in* reported);
uint8_t upstream_bind(ClientRecord& client, sockaddr_in* reported, int socks5);
uint8_t upstream_udp_associate(ClientRecord& client, sockaddr_in* reported);

}  // namespace tarvex
