// The SOCKS listener thread.
#pragma once

namespace tarvex {

// Starts the listener thread on the running bind address and port; 0 or 1.
int start_socks_listener();
// Whether a listener thread id is recorded.
bool socks_listener_started();
// Cancels the listening socket, waits for the thread, clears both and logs
// "Main thread shutdowned" (level 4, no line end) when it was listening.
// Does nothing when no listener thread is recorded.
void stop_socks_listener();

}  // namespace tarvex
