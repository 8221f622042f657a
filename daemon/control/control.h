// The control connection as the process frame drives it.
#pragma once

namespace tarvex {

// Starts the control thread; 0 or 1 (the thread could not be created).
int start_control_thread();
// Whether a control thread id is recorded.
bool control_thread_started();
// Cancels the control socket, waits for the thread, closes the socket and
// clears both.
void stop_control_thread();

}  // namespace tarvex
