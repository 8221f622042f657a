// Carrying out CONNECT, BIND and UDP ASSOCIATE when the daemon is the last hop.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tarvex {

struct ClientRecord;

// Each returns a SOCKS5 reply code (0 = success) and fills reported with the
// address to send in the reply.
uint8_t direct_connect(ClientRecord& client, sockaddr_in* reported);
uint8_t direct_bind(ClientRecord& client, sockaddr_in* reported, int socks5);
uint8_t direct_udp_associate(ClientRecord& client, sockaddr_in* reported);
// The SOCKS5 reply code for a failed connect's socket error number; also
// used when the connect goes to a next server.
uint8_t connect_error_code(int sock_error);
// Replaces addr_net by the local interface address on the way to it; 0 or 1.
int find_gate(uint32_t* addr_net);

}  // namespace tarvex
