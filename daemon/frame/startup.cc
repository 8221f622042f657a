// Start-up of the daemon, in order; each step runs only when the one before
// it succeeded.
#include <cstdio>

#include "daemon/config/generation.h"
#include "daemon/config/rsa_module.h"
#include "daemon/frame/frame_state.h"
#include "daemon/frame/process.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/event.h"
#include "daemon/platform/net.h"
#include "daemon/platform/notify.h"
#include "daemon/platform/system.h"
#include "daemon/session/client_registry.h"
#include "daemon/socks/listener.h"

namespace tarvex::frame {

namespace {

// Whoever started the daemon reads why it did not start on standard error
// too, when the log is a file (otherwise the log itself is there).
void say_on_stderr(const std::string& text) {
  if (!log_main_file().empty()) std::fprintf(stderr, "%s", text.c_str());
}

// The end of a start-up whose listener cannot open, with the bind's reason.
void say_listener_failed(const platform::Endpoint& at) {
  const std::string reason = last_socket_error_text();
  char dotted[platform::kEndpointTextSize];
  platform::host_text(at, dotted);
  static constexpr const char* kText = "Can't listen for SOCKS clients at %s:%d, so tarvex ends\n";
  log_message(kLogProcess, nullptr, kText, dotted, at.port());
  say_on_stderr("tarvex: " + reason + "\n");
  char text[128 + platform::kEndpointTextSize];
  std::snprintf(text, sizeof text, kText, dotted, at.port());
  say_on_stderr(text);
}

[[noreturn]] void start_failed(const char* text) {
  log_message(kLogProcess, nullptr, "%s", text);
  say_on_stderr(text);
  end_process(1);
}

// Mappers whose port is taken run without their socket until it comes free:
// whoever started the daemon is told.
void say_mappers_unbound(const std::vector<UnboundMapper>& unbound) {
  for (const UnboundMapper& m : unbound) {
    char dotted[platform::kEndpointTextSize];
    char text[160];
    std::snprintf(
        text, sizeof text, "Can't open mapped socket at %s:%d (%s); trying again every second\n",
        platform::host_text(m.bind_addr, dotted), platform::port_of(m.bind_addr), m.reason.c_str());
    say_on_stderr(text);
  }
}

// Before any thread exists, so that every thread inherits the mask and the
// signal thread alone takes SIGINT, SIGTERM and SIGHUP. The signal thread
// runs from the start: an interrupt during the first load (a slow name
// lookup or module) ends the daemon cleanly, as at any later moment.
bool take_signals() {
  int rc = platform::block_process_signals();
  if (rc == 0) rc = start_signal_handling();
  if (rc == 0) return true;
  log_message(kLogProcess, nullptr,
              "Cant register exception handler. DosSetsignalExceptionFocus handler error %d\n", rc);
  log_message(kLogProcess, nullptr, "%s\n", platform::error_text(rc).c_str());
  return false;
}

// The re-read event, and the events that daemons ended by SIGKILL left.
bool make_semaphores() {
  log_message(kLogEvent, nullptr, "Initializing Semaphores\n");
  // The mutexes are process-private objects that cannot fail to exist; only
  // the named event can fail here.
  if (int rc = create_reread_event(); rc != 0) {
    log_message(kLogProcess, nullptr, "DosCreateEventSem 1 with %d\n", rc);
    log_message(kLogProcess, nullptr, "%s\n", platform::error_text(rc).c_str());
    return false;
  }
  // Events of daemons ended by SIGKILL would otherwise stay for ever.
  std::vector<std::string> stale;
  platform::remove_stale_reread_events(&stale);
  for (const std::string& name : stale) {
    log_message(kLogNotable, nullptr, "Removed %s, left behind by a daemon that no longer runs\n",
                name.c_str());
  }
  return true;
}

void bind_rsa() {
  log_message(kLogEvent, nullptr, "Loading RSA dll\n");
  bool rsa = bind_rsa_module();
  if (!rsa) {
    log_message(kLogControl, nullptr,
                "Failed loading RSA dll. There will be no control connection\n");
    log_message(kLogControl, nullptr, "%s\n", rsa_module_error().c_str());
  }
  set_rsa_loaded(rsa);
}

// The mappers and the SOCKS listener of the first configuration; a failure
// ends the process.
void start_services() {
  log_message(kLogEvent, nullptr, "Starting mapper threads\n");
  std::vector<UnboundMapper> unbound;
  if (start_mappers(&unbound) != 0) start_failed("Error starting mapper\n");
  say_mappers_unbound(unbound);

  log_message(kLogEvent, nullptr, "Starting main thread\n");
  if (current_generation()->globals.bind_port != 0) {
    platform::Endpoint failed;
    ListenerResult started = start_socks_listener(ListenerStart::kOnce, &failed);
    if (started == ListenerResult::kNoSocket) {
      // A daemon without its listener would serve nobody and look alive.
      say_listener_failed(failed);
      end_process(1);
    }
    if (started == ListenerResult::kNoThread) start_failed("Failed to create main thread\n");
  } else {
    log_message(kLogAlways, nullptr, "Socks is disabled (bindport is 0)\n");
  }
}

}  // namespace

int run_daemon(const std::string& path) {
  set_config_path(path);
  set_pid_file_path(kDefaultPidPath);
  platform::limit_thread_heaps();
  if (!take_signals() || !make_semaphores()) return 1;

  log_message(kLogEvent, nullptr, "Initializing process control\n");
  reset_client_count();
  client_list_clear(socks_client_list());
  bind_rsa();

  log_message(kLogEvent, nullptr, "Starting config parsing\n");
  if (load_configuration(path, LoadKind::kFirst) != LoadResult::kLoaded) return 1;
  mark_started();
  record_config_path();

  if (int rc = install_exit_cleanup(); rc != 0) {
    log_message(kLogProcess, nullptr,
                "Cant register exception handler. DosSetException handler error %d\n", rc);
    end_process(1);
  }
  // From here on every exit runs the clean-up (end_process).
  start_services();

  log_message(kLogAlways, nullptr, "quorrtarvex is almost started.\n");
  // A service manager that waits for it learns that clients are served:
  // the listener is bound, and each mapper is bound or tries again later
  // (start_mappers made every first try).
  platform::notify_service_manager("READY=1");
  end_process(reread_loop());
}

}  // namespace tarvex::frame
