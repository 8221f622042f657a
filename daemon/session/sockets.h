// The listening and UDP sockets of the whole daemon: the SOCKS listener, the
// control listener, the mappers and every UDP relay open theirs here.
#pragma once

#include <cstdint>

namespace tarvex {

// A listening TCP socket (SO_REUSEADDR, backlog 5), or -1. Network order.
[[nodiscard]] int open_listening_socket(uint32_t addr_net, uint16_t port_net);
// A bound UDP socket, or -1. Network order; 0 and 0 = any address, free port.
[[nodiscard]] int open_udp_socket(uint32_t addr_net, uint16_t port_net);

}  // namespace tarvex
