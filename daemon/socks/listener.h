// The SOCKS listener thread.
#pragma once

#include "daemon/platform/endpoint.h"

namespace tarvex {

// What a listener does whose address cannot be bound now.
enum class ListenerStart {
  kOnce,        // at start-up: the caller reports it and ends the daemon
  kUntilBound,  // at a re-read: the thread tries again every second until it
                // binds or is stopped, and says so once
};
enum class ListenerResult { kStarted, kNoSocket, kNoThread };

// Opens a listening socket on each running bind address (with ipv6 a bind
// list may name several; an IPv6 one takes IPv6 only) and starts a listener
// thread on each. kNoSocket only with kOnce; the socket's failure is logged
// (open_listening_socket), the thread's is the caller's to log. failed, when
// given, receives the address whose listener did not start; those started
// before it are stopped again.
[[nodiscard]] ListenerResult start_socks_listener(ListenerStart how,
                                                  platform::Endpoint* failed = nullptr);
// Whether listener threads are recorded.
bool socks_listener_started();
// Cancels the listening sockets, waits for the threads, clears them and logs
// "Main thread shutdowned" (level 4, no line end) when one was listening and
// say holds. Does nothing when no listener thread is recorded.
void stop_socks_listener(bool say = true);

}  // namespace tarvex
