// Process state shared by the files of the frame (not used elsewhere).
//
// Made in frame_state.cc, pid_file.cc, load.cc, reread.cc,
// running_config.cc, startup.cc and termination.cc, each for the state of
// its own step.
#pragma once

#include <chrono>
#include <string>

#include "daemon/control/control.h"
#include "daemon/platform/locks.h"

namespace tarvex::platform {
class NamedEvent;
}

namespace tarvex::frame {

// Pid file path as the latest load set it; guarded inside.
std::string pid_file_path();
void set_pid_file_path(const std::string& path);

void set_rsa_loaded(bool loaded);

// The pid a pid file holds, or -1.
int pid_in_file(const std::string& path);
// The pid of another running tarvex daemon that the pid file at path names,
// or 0.
int other_daemon_in(const std::string& path);
// Writes this process's pid to path, unless the file names another running
// daemon (logged) or the process is ending.
void write_pid_file(const std::string& path);
// Removes the pid file, unless it names another running daemon.
void remove_pid_file(const std::string& path);
// The clean-up's removal: after it no pid file is written any more.
void end_pid_file(const std::string& path);

// Held by every configuration load, and by the clean-up from its start until
// the process is gone, so that no load runs beside or after the clean-up.
// Recursive, so that a load that ends the process can still clean up.
platform::RecursiveTimedMutex& load_mutex();

// The re-read event of this process: created at start, posted by -r senders
// and SIGHUP, unlinked at clean-up. 0 or the errno value.
int create_reread_event();
int post_reread_event();
void unlink_reread_event();
// The event itself for the re-read loop (it lives until the process ends).
platform::NamedEvent* reread_event_for_loop();

// Set by the re-read loop when the event fires; cleared by every successful
// load, and by the loop after a failed one that the daemon outlives.
bool reread_requested();
void request_reread();
void clear_reread_request();

// A re-read of path with the service manager told (reloading, then ready
// again unless the daemon ends).
RereadResult reread_configuration(const std::string& path);

// Writes the configuration path in force to the file that
// $TARVEX_RUNNING_CONFIG names, for `tarvex-check --running` (nothing without
// it); removed by the clean-up.
void record_config_path();
void remove_config_path_record();

// When the process started (taken before main runs).
struct ProcessStart {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};
const ProcessStart& process_start();

// Set once the first load has succeeded; until then the clean-up does not
// wait for a load to finish.
void mark_started();
bool started();

// The first thread's loop; returns 1 when the control thread cannot be created.
int reread_loop();

// The termination clean-up for exits through an exit code; 0 or errno.
int install_exit_cleanup();
// Starts the thread that takes SIGINT, SIGTERM (the clean-up) and SIGHUP (a
// re-read request); 0 or errno.
int start_signal_handling();

// Starts the daemon reading path: signals, the re-read event, the rsa
// module, the first load, then the mappers and the SOCKS listener, and runs
// the re-read loop. Returns the exit code when it cannot start.
int run_daemon(const std::string& path);

}  // namespace tarvex::frame
