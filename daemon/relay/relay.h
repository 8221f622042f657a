// Relaying data between a client and the connection its request produced.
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

// The wait of both relays: until one of n (at most 3) sockets is readable,
// for at most the client's time-out. false, logged, when the wait fails or
// the time passes: the relay ends.
[[nodiscard]] bool relay_wait_logged(const ClientRecord& client, const int* fds, int n,
                                     bool* ready);
// The same for the result r of a relay's own platform::relay_wait: false,
// logged, for a failed wait and for the client's time-out.
[[nodiscard]] bool relay_wait_ok(const ClientRecord& client, int r);

// With the Global keepalive set, TCP keep-alive on a relayed connection, so
// that a peer that vanished without a word ends the relay; a failure is
// logged and the relay goes on.
void keep_relayed_alive(const ClientRecord& client, int fd);

// Whether two addresses are the same address and port.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// Whether a datagram from sender (not the client) is to be rejected.
bool udp_peer_unknown(const ClientRecord& client, const sockaddr_in& sender);

}  // namespace tarvex
