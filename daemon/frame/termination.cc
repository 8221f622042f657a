// The termination clean-up: runs once, for SIGINT, SIGTERM and every exit
// through an exit code after start-up installed it. And the signal thread's
// other two jobs.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "daemon/frame/frame_state.h"
#include "daemon/frame/process.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/notify.h"
#include "daemon/platform/system.h"
#include "daemon/session/client_registry.h"

namespace tarvex {

namespace {

// How long the clean-up waits for cancelled clients to end.
constexpr int kClientEndWaitMs = 2000;

// Held for the whole clean-up, so that a second caller waits.
platform::Mutex cleanup_mutex;
bool cleanup_done GUARDED_BY(cleanup_mutex) = false;
std::atomic<bool> started_value{false};

// Returns true when this call did the clean-up.
bool cleanup_handler(int number) {
  log_message(kLogEvent, nullptr, "Handling exception %x\n", number);
  platform::MutexLock lock(cleanup_mutex);
  if (cleanup_done) return false;
  platform::notify_service_manager("STOPPING=1");
  // A re-read that is running is let finish; one that hangs does not hold up
  // the end for long. The first load is not waited for: nothing it does is
  // needed once the daemon ends (it writes no pid file after the clean-up).
  // The lock is never given back: no load starts while the process ends.
  frame::load_mutex().try_lock_for(frame::started() ? std::chrono::seconds(5)
                                                    : std::chrono::seconds(0));
  log_message(kLogCleanup, nullptr, "Clean up...\n");
  clearmaplist();
  log_message(kLogStep, nullptr, "Mapper cleared...\n");
  client_list_clear(socks_client_list());
  log_message(kLogStep, nullptr, "Socks cleared...\n");
  // The cancelled clients get a moment to write their user log lines: the
  // log is an account of every client. One that does not end in time finds
  // the user log closed.
  wait_for_unfinished_clients(kClientEndWaitMs);
  user_log_close();
  log_message(kLogStep, nullptr, "Semaphores closed...\n");
  frame::end_pid_file(frame::pid_file_path());
  frame::remove_config_path_record();
  frame::unlink_reread_event();
  log_message(kLogStep, nullptr, "Clean up completed\n");
  log_close();
  cleanup_done = true;
  return true;
}

void on_terminate_signal(int sig) {
  if (!cleanup_handler(sig)) return;  // another thread is ending the process
  std::fflush(stdout);
  platform::exit_by_signal(sig);
}

}  // namespace

void end_process(int code) {
  cleanup_handler(0);
  std::fflush(stdout);
  platform::exit_now(code);
}

namespace frame {

void mark_started() { started_value = true; }
bool started() { return started_value; }

int install_exit_cleanup() {
  // Every other way out of the process (a return from main, exit) cleans up too.
  return std::atexit([] { cleanup_handler(0); }) != 0 ? ENOMEM : 0;
}

int start_signal_handling() {
  platform::SignalActions actions;
  actions.terminate = on_terminate_signal;
  actions.hangup = [] { post_reread_event(); };
  // Log rotation needs the logs reopened, not the configuration read again.
  actions.reopen_logs = [] {
    log_reopen_files();
    log_message(kLogEvent, nullptr, "Log files reopened\n");
  };
  return platform::start_signal_thread(std::move(actions));
}

}  // namespace frame
}  // namespace tarvex
