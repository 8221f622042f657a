// The steps that SOCKS5 and SOCKS4 requests share: the rules and the choice
// between the direct operations and the next server.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "daemon/platform/endpoint.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

struct ClientRecord;

// Asks the rules of the client's User entry about dest; an allowing rule may
// set the client's next_server. true when allowed.
[[nodiscard]] bool request_allowed(ClientRecord& client, const platform::Endpoint& dest);
// The further addresses of the request's name (dest_more), judged as the
// first was, so that a name's AAAA record cannot reach what its A record
// may not: one refused refuses the request. They are kept for a direct
// CONNECT only; a next server is asked for the first address.
[[nodiscard]] bool further_addresses_allowed(ClientRecord& client);

// Carry out a command directly or through next_server; a SOCKS5 reply code.
[[nodiscard]] uint8_t run_connect(ClientRecord& client, platform::Endpoint* reported);
[[nodiscard]] uint8_t run_bind(ClientRecord& client, platform::Endpoint* reported,
                               SocksVersion version);
[[nodiscard]] uint8_t run_udp_associate(ClientRecord& client, platform::Endpoint* reported);

}  // namespace tarvex
