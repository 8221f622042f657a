// The listening and UDP sockets of the whole daemon: the SOCKS listener, the
// control listener, the mappers and every UDP relay open theirs here.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "daemon/listen/shortage.h"
#include "daemon/platform/endpoint.h"

namespace tarvex {

struct ClientRecord;

// A listening TCP socket (SO_REUSEADDR, backlog SOMAXCONN) on addr (an IPv6
// one takes IPv6 only), or -1.
[[nodiscard]] int open_listening_socket(const platform::Endpoint& addr);
// The same without a log line, for a caller that tries again and again;
// the reason of a failure is the thread's last socket error.
[[nodiscard]] int try_listening_socket(const platform::Endpoint& addr);
// A new socket of type (SOCK_STREAM, SOCK_DGRAM) and family for client
// (null: for the daemon), or -1 with the failure logged by
// log_socket_failure (shortage.h) with failure_format.
[[nodiscard]] int open_socket(const ClientRecord* client, int type, const char* failure_format,
                              int family = AF_INET);
// A bound UDP socket, or -1; 0.0.0.0:0 = any IPv4 address, free port.
// Bound to the any address on a given port, it learns with each datagram the
// address the datagram was sent to (IP_PKTINFO), from the first one on.
[[nodiscard]] int open_udp_socket(const platform::Endpoint& addr);
// The same without a log line, as try_listening_socket.
[[nodiscard]] int try_udp_socket(const platform::Endpoint& addr);

// What an accept on listener that failed means for the listener, from the
// thread's last socket error: it ends (a cancel, or a fault of the socket
// itself), it goes on, or it goes on after a pause, for want of descriptors
// or memory (the connection stays queued until one comes free).
enum class AcceptFailure { kEnd, kRetry, kPauseAndRetry };
AcceptFailure classify_accept_failure(int listener);

// After an accept on listener failed, for a listener served by one thread:
// whether it goes on. A failure for want of descriptors or memory is counted
// in shortage and waited out, a little longer each time, before the call
// returns; *report says whether the failure is to be logged: every one but
// the repeats within a shortage.
[[nodiscard]] bool accept_goes_on(int listener, Shortage& shortage, bool* report);

// The local address of fd; logs a failure. 0 or 1.
[[nodiscard]] int local_address(const ClientRecord& client, int fd, platform::Endpoint* addr);

// What a client's way out shares, direct or through a next server.
//
// The two UDP sockets of an association: udp_socket on the local address of
// the client's connection (where the client sends), peer_udp_socket on every
// address (towards the peers, or the next server's relay). reported receives
// the address the client is told; failures are logged. With the client's
// ipv6 the peers' socket is an IPv6 one that takes IPv4 too: send on it with
// sock_sendto_dual. A SOCKS5 reply code.
[[nodiscard]] uint8_t open_association_sockets(ClientRecord& client, platform::Endpoint* reported);
// The SOCKS5 reply code for a failed connect's socket error number, to the
// destination or to a next server.
[[nodiscard]] uint8_t connect_error_code(int sock_error);
// How long one connect of the client may take, to its destination or to a
// next server: a mapper client's own time-out, so that a host that drops
// the attempts costs one time-out before the mapper tries its next host,
// not the system's connect time; -1 (the system's) for SOCKS clients.
[[nodiscard]] int connect_limit_ms(const ClientRecord& client);

}  // namespace tarvex
