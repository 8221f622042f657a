// The SOCKS listener thread and the two socket helpers every listener uses.
#pragma once

#include <cstdint>

namespace tarvex {

// A listening TCP socket (SO_REUSEADDR, backlog 5), or -1. Network order.
int open_listening_socket(uint32_t addr_net, uint16_t port_net);
// A bound UDP socket, or -1. Network order; 0 and 0 = any address, free port.
int open_udp_socket(uint32_t addr_net, uint16_t port_net);

// Starts the listener thread on the running bind address and port; 0 or 1.
int start_socks_listener();
// Whether a listener thread id is recorded.
bool socks_listener_started();
// Cancels the listening socket, waits for the thread, clears both and logs
// "Main thread shutdowned" (level 4, no line end) when it was listening.
// Does nothing when no listener thread is recorded.
void stop_socks_listener();

}  // namespace tarvex
