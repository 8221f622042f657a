// Relaying data between a client and the connection its request produced:
// tcp_relay.cc and udp_relay.cc, one relay each.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>

#include "daemon/platform/endpoint.h"

namespace tarvex {

struct ClientRecord;

// What a client's thread does once its relay has ended: the client leaves
// its list and ends. A parked relay that ends on another thread runs it
// there.
using ClientFinish = std::function<void(std::unique_ptr<ClientRecord>)>;

// Both ways between client_socket and remote_socket until both sides have
// ended their sending, the time-out passes, an error occurs, a coder fails or
// the handler asks for the end. A side that ends its sending is passed on as
// a shut-down for writing of the other socket; the rest then has the
// client's fin_timeout_ms to finish, and ends as soon as the side that
// closed is gone altogether.
//
// With the client's park_idle_ms set, a relay that nothing looks into (no
// coder, the built-in handler, the per-chunk lines not logged) and that has
// been idle that long, both sides open, is parked: the record leaves the
// calling thread (record is null on return), which goes back to its work,
// and the relay goes on from where it stopped on a thread of the parked
// relays' pool once a byte arrives, a cancel reaches it or its time-out
// passes. finish then runs on the thread where it ends; without one the
// relay is never parked.
void tcp_relay(std::unique_ptr<ClientRecord>& record, const ClientFinish& finish);
// Makes the set of the parked relays and its first thread ahead of the first
// relay to park, so that a daemon that parks holds them from its start (made
// once, never closed); what cannot be had now is tried again by that relay.
void prepare_parked_relays();
// Datagrams between the client and its peers until the client's connection
// ends, an error occurs, the time-out passes or the handler asks for the end.
void udp_relay(ClientRecord& client);

// Whether two addresses are the same address and port.
bool same_endpoint(const platform::Endpoint& a, const platform::Endpoint& b);

// Whether a datagram from sender (not the client) is to be rejected.
bool udp_peer_unknown(const ClientRecord& client, const platform::Endpoint& sender);

}  // namespace tarvex
