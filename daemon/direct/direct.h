// Carrying out CONNECT, BIND and UDP ASSOCIATE when the daemon is the last hop:
// one source each (direct_connect.cc, direct_bind.cc, direct_udp_associate.cc).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "daemon/platform/endpoint.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

struct ClientRecord;

// Each returns a SOCKS5 reply code (kReplySucceeded = 0) and fills reported
// with the address to send in the reply.
[[nodiscard]] uint8_t direct_connect(ClientRecord& client, platform::Endpoint* reported);
// version: what the client speaks, for the first reply BIND sends itself.
[[nodiscard]] uint8_t direct_bind(ClientRecord& client, platform::Endpoint* reported,
                                  SocksVersion version);
[[nodiscard]] uint8_t direct_udp_associate(ClientRecord& client, platform::Endpoint* reported);

}  // namespace tarvex
