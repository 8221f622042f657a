// Whether a request is allowed for a user, and through which next server.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "daemon/config/model.h"
#include "daemon/platform/endpoint.h"

namespace tarvex {

struct ClientRecord;

// Whether dest lies in 0.0.0.0/8, which Linux takes for this host: a CONNECT
// or a datagram there would reach local services whatever the rules say, so
// such a destination is refused before the rules.
[[nodiscard]] bool in_this_host_network(const platform::Endpoint& dest);
// The same for a request, logging its refusal.
[[nodiscard]] bool refused_as_this_host(const ClientRecord& client, const platform::Endpoint& dest);
// 0 allowed, non-zero refused. place, when given, may receive the next server.
// A BIND or UDP ASSOCIATE for 0.0.0.0:0 with a place is allowed at once; the
// place then receives the entry's nextsocks, if it has one, so that a user
// chained for egress stays chained.
[[nodiscard]] int check_request(const ClientRecord& client, const UserEntry& user,
                                const platform::Endpoint& dest, const SocksServer** place);
// For what the client reaches inside a request already made (a datagram's
// target, a BIND peer): the same decision as check_request without a place,
// and named, when given, receives the next server the deciding rule names
// (its through, or nextsocks for the default; none from extrules). The
// caller refuses what would otherwise leave past that server.
[[nodiscard]] int check_request_named(const ClientRecord& client, const UserEntry& user,
                                      const platform::Endpoint& dest, const SocksServer** named);
// The Firewall line of such a refusal: "<what> A:P <verdict>: its rule
// names the next server NAME, which this <request> does not go through".
void log_not_past_next_server(const ClientRecord& client, const char* what,
                              const platform::Endpoint& dest, const SocksServer& named,
                              const char* verdict, const char* request);

}  // namespace tarvex
