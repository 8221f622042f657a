// Start-up of the daemon, in order; each step runs only when the one before
// it succeeded.
#include "daemon/config/generation.h"
#include "daemon/config/rsa_module.h"
#include "daemon/frame/frame_state.h"
#include "daemon/frame/process.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/system.h"
#include "daemon/session/client_registry.h"
#include "daemon/socks/listener.h"

namespace tarvex::frame {

int run_daemon(const std::string& path) {
  set_config_path(path);
  set_pid_file_path(kDefaultPidPath);
  // Before any thread exists, so that every thread inherits the mask and the
  // signal thread alone takes SIGINT, SIGTERM and SIGHUP.
  if (int rc = platform::block_process_signals(); rc != 0) {
    log_message(kLogProcess, nullptr,
                "Cant register exception handler. DosSetsignalExceptionFocus handler error %d\n",
                rc);
    return 1;
  }

  log_message(2, nullptr, "Initializing Semaphores\n");
  // The mutexes are process-private objects that cannot fail to exist; only
  // the named event can fail here.
  if (int rc = create_reread_event(); rc != 0) {
    log_message(kLogProcess, nullptr, "DosCreateEventSem 1 with %d\n", rc);
    return 1;
  }

  log_message(2, nullptr, "Initializing process control\n");
  reset_client_count();
  client_list_clear(socks_client_list());

  log_message(2, nullptr, "Loading RSA dll\n");
  bool rsa = bind_rsa_module();
  if (!rsa)
    log_message(kLogControl, nullptr,
                "Failed loading RSA dll. There will be no control connection\n");
  set_rsa_loaded(rsa);

  log_message(2, nullptr, "Starting config parsing\n");
  if (load_configuration(path, LoadKind::kFirst) != 0) return 1;

  if (int rc = install_exit_cleanup(); rc != 0) {
    log_message(kLogProcess, nullptr,
                "Cant register exception handler. DosSetException handler error %d\n", rc);
    return 1;
  }
  // Interrupt and termination signals reach the clean-up from here on.
  if (int rc = start_signal_handling(); rc != 0) {
    log_message(kLogProcess, nullptr,
                "Cant register exception handler. DosSetsignalExceptionFocus handler error %d\n",
                rc);
    end_process(1);
  }

  // From here on every exit runs the clean-up (end_process).
  log_message(2, nullptr, "Starting mapper threads\n");
  if (start_mappers() != 0) {
    log_message(kLogProcess, nullptr, "Error starting mapper\n");
    end_process(1);
  }

  log_message(2, nullptr, "Starting main thread\n");
  if (current_generation()->globals.bind_port != 0) {
    if (start_socks_listener() != 0) {
      log_message(kLogProcess, nullptr, "Failed to create main thread\n");
      end_process(1);
    }
  } else {
    log_message(0, nullptr, "Socks is disabled (bindport is 0)\n");
  }

  log_message(0, nullptr, "quorrtarvex is almost started.\n");
  end_process(reread_loop());
}

}  // namespace tarvex::frame
