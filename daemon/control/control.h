// The control connection as the process frame drives it.
#pragma once

#include <functional>
#include <string>

namespace tarvex {

// What the control commands need of the process frame, handed over by the
// frame when it starts the control thread: the control layer sits below the
// frame and reaches it only through these.
struct ControlHooks {
  // Loads the configuration at path as a re-read; 0 = success, 1 = failure.
  std::function<int(const std::string& path)> reread;
  // The configuration file that re-reads use, and a new one for them.
  std::function<std::string()> config_path;
  std::function<void(const std::string& path)> set_config_path;
  // Ends the process with the code after the termination clean-up; does not
  // return.
  std::function<void(int code)> end_process;
};

// Starts the control thread; 0 or 1 (the thread could not be created).
int start_control_thread(const ControlHooks& hooks);
// Whether a control thread id is recorded.
bool control_thread_started();
// Cancels the control socket, waits for the thread, closes the socket and
// clears both.
void stop_control_thread();

}  // namespace tarvex
