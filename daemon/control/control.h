// The control connection as the process frame drives it.
//
// Made in control_thread.cc.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarvex {

// What a re-read left: the new configuration in force; a file that did not
// read, with the configuration in force kept (rereadfailure keep); or a
// failure that ends the daemon.
enum class RereadResult { kLoaded, kKept, kEnds };

// Logged instead of the end of the daemon when a re-read's file did not read
// and rereadfailure keep is in force.
constexpr const char* kRereadKeptText =
    "Rereading config file failed, going on with the configuration in force\n";

// What the control commands need of the process frame, handed over by the
// frame when it starts the control thread: the control layer sits below the
// frame and reaches it only through these.
struct ControlHooks {
  // Loads the configuration at path as a re-read.
  std::function<RereadResult(const std::string& path)> reread;
  // The configuration file that re-reads use, and a new one for them.
  std::function<std::string()> config_path;
  std::function<void(const std::string& path)> set_config_path;
  // Ends the process with the code after the termination clean-up; does not
  // return.
  std::function<void(int code)> end_process;
  // Whether the latest load found the control connection configured.
  std::function<bool()> control_enabled;
  // For STATUS: the daemon's release, and when the process started (the
  // wall clock to show, the steady clock to count the uptime by).
  std::string version;
  std::chrono::system_clock::time_point started_at{};
  std::chrono::steady_clock::time_point started_steady{};
};

// Starts the control thread unless one runs; 0 or 1 (the thread could not
// be created).
int start_control_thread(const ControlHooks& hooks);
// Whether a control thread runs. One that ended by itself (its socket could
// not be opened or failed, the connection was found not configured) counts
// as none, so that the next load starts it again.
bool control_thread_started();
// Called by a load that changed the control address or port. From another
// thread: the listening socket and every connection are cancelled and the
// thread ends, for the re-read loop to start a new one (which waits for the
// old one outside the load). From a control command: every connection goes
// on, the command's reply still goes out, and the listener moves to the new
// address at once. It never waits for the control thread, which may itself
// be waiting for the load to end.
void stop_control_thread();

}  // namespace tarvex
