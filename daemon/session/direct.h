// Carrying out CONNECT, BIND and UDP ASSOCIATE when the daemon is the last hop.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "daemon/session/wire_types.h"

namespace tarvex {

struct ClientRecord;

// Each returns a SOCKS5 reply code (kReplySucceeded = 0) and fills reported
// with the address to send in the reply.
[[nodiscard]] uint8_t direct_connect(ClientRecord& client, sockaddr_in* reported);
// version: what the client speaks, for the first reply BIND sends itself.
[[nodiscard]] uint8_t direct_bind(ClientRecord& client, sockaddr_in* reported,
                                  SocksVersion version);
[[nodiscard]] uint8_t direct_udp_associate(ClientRecord& client, sockaddr_in* reported);
// The two UDP sockets of an association, direct or through a next server:
// udp_socket on the local address of the client's connection (where the
// client sends), peer_udp_socket on every address (towards the peers, or the
// next server's relay). reported receives the address the client is told;
// failures are logged. A reply code.
[[nodiscard]] uint8_t open_association_sockets(ClientRecord& client, sockaddr_in* reported);
// The SOCKS5 reply code for a failed connect's socket error number; also
// used when the connect goes to a next server.
[[nodiscard]] uint8_t connect_error_code(int sock_error);
// How long one connect of the client may take, to its destination or to a
// next server: a mapper client's own time-out, so that a host that drops
// the attempts costs one time-out before the mapper tries its next host,
// not the system's connect time; -1 (the system's) for SOCKS clients.
[[nodiscard]] int connect_limit_ms(const ClientRecord& client);
// Replaces addr_net by the local interface address on the way to it; 0 or 1.
[[nodiscard]] int find_gate(uint32_t* addr_net);

}  // namespace tarvex
