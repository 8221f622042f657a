// The listening and UDP sockets of the whole daemon: the SOCKS listener, the
// control listener, the mappers and every UDP relay open theirs here.
#pragma once

#include <cstdint>

namespace tarvex {

// A listening TCP socket (SO_REUSEADDR, backlog 128), or -1. Network order.
[[nodiscard]] int open_listening_socket(uint32_t addr_net, uint16_t port_net);
// The same without a log line, for a caller that tries again and again;
// the reason of a failure is the thread's last socket error.
[[nodiscard]] int try_listening_socket(uint32_t addr_net, uint16_t port_net);
// A bound UDP socket, or -1. Network order; 0 and 0 = any address, free port.
[[nodiscard]] int open_udp_socket(uint32_t addr_net, uint16_t port_net);

// What an accept on listener that failed means for the listener, from the
// thread's last socket error: it ends (a cancel, or a fault of the socket
// itself), it goes on, or it goes on after a pause, for want of descriptors
// or memory (the connection stays queued until one comes free).
enum class AcceptFailure { kEnd, kRetry, kPauseAndRetry };
AcceptFailure classify_accept_failure(int listener);

}  // namespace tarvex
