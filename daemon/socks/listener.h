// The SOCKS listener thread.
#pragma once

namespace tarvex {

// What a listener does whose address cannot be bound now.
enum class ListenerStart {
  kOnce,        // at start-up: the caller reports it and ends the daemon
  kUntilBound,  // at a re-read: the thread tries again every second until it
                // binds or is stopped, and says so once
};
enum class ListenerResult { kStarted, kNoSocket, kNoThread };

// Opens the listening socket on the running bind address and port and starts
// the listener thread on it. kNoSocket only with kOnce; the socket's failure
// is logged (open_listening_socket), the thread's is the caller's to log.
[[nodiscard]] ListenerResult start_socks_listener(ListenerStart how);
// Whether a listener thread id is recorded.
bool socks_listener_started();
// Cancels the listening socket, waits for the thread, clears both and logs
// "Main thread shutdowned" (level 4, no line end) when it was listening.
// Does nothing when no listener thread is recorded.
void stop_socks_listener();

}  // namespace tarvex
