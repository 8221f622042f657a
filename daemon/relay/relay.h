// Relaying data between a client and the connection its request produced:
// tcp_relay.cc and udp_relay.cc, one relay each.
#pragma once

#include <netinet/in.h>

namespace tarvex {

struct ClientRecord;

// Both ways between client_socket and remote_socket until both sides have
// ended their sending, the time-out passes, an error occurs, a coder fails or
// the handler asks for the end. A side that ends its sending is passed on as
// a shut-down for writing of the other socket; the rest then has the
// client's fin_timeout_ms to finish, and ends as soon as the side that
// closed is gone altogether.
void tcp_relay(ClientRecord& client);
// Datagrams between the client and its peers until the client's connection
// ends, an error occurs, the time-out passes or the handler asks for the end.
void udp_relay(ClientRecord& client);

// Whether two addresses are the same address and port.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// Whether a datagram from sender (not the client) is to be rejected.
bool udp_peer_unknown(const ClientRecord& client, const sockaddr_in& sender);

}  // namespace tarvex
