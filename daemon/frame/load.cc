// The configuration load driver: one load at a time, whoever asks for it.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "daemon/access/client_recheck.h"
#include "daemon/config/ext_function.h"
#include "daemon/config/generation.h"
#include "daemon/config/reader.h"
#include "daemon/config/rsa_module.h"
#include "daemon/control/control.h"
#include "daemon/frame/frame_state.h"
#include "daemon/frame/process.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/system.h"
#include "daemon/relay/relay.h"
#include "daemon/socks/listener.h"

namespace tarvex {

namespace {

std::atomic<bool> control_enabled_value{false};
std::atomic<bool> reread_requested_value{false};

bool control_ready(const RunningGlobals& g) {
  return g.control_port != 0 && g.control_address.ipv4_net() != INADDR_NONE && rsa_loaded() &&
         g.rsa_key && !g.rsa_key->empty() &&
         (!g.control_ranges.empty() || !g.control_names.empty()) && g.controllogin &&
         g.control_digest;
}

// The steps that only a re-read takes; 0 or 1.
int restart_services(const RunningGlobals& before, const RunningGlobals& now) {
  // Every re-read cuts all mapper clients, changed or not, unless
  // keepmappers leaves the unchanged ones running.
  if (restart_mappers(before) != 0) {
    log_message(kLogProcess, nullptr, "Error starting mapper\n");
    return 1;
  }
  if (before.bind_address != now.bind_address || before.bind_port != now.bind_port ||
      before.bind_more != now.bind_more) {
    stop_socks_listener();
    // An address still taken is bound by the listener once it comes free.
    if (now.bind_port != 0 && !socks_listener_started() &&
        start_socks_listener(ListenerStart::kUntilBound) != ListenerResult::kStarted) {
      log_message(kLogProcess, nullptr, "Can't restart main thread\n");
      return 1;
    }
  }
  if (recheck_clients() != 0) return 1;
  if (before.control_address != now.control_address || before.control_port != now.control_port)
    stop_control_thread();  // the control thread moves to the new address or ends
  return 0;
}

}  // namespace

bool control_enabled() { return control_enabled_value; }

// Serialises loads from the re-read loop and the control thread.
platform::RecursiveTimedMutex& frame::load_mutex() {
  static platform::RecursiveTimedMutex m;
  return m;
}
bool frame::reread_requested() { return reread_requested_value; }
void frame::request_reread() { reread_requested_value = true; }
void frame::clear_reread_request() { reread_requested_value = false; }

LoadResult load_configuration(const std::string& path, LoadKind kind) {
  platform::MutexLock lock(frame::load_mutex());
  std::shared_ptr<const Generation> previous = current_generation();
  std::unique_ptr<ParsedConfig> parsed = read_configuration(path);
  if (!parsed) {
    log_message(kLogConfig, nullptr, "Failed reading config file %s\n", path.c_str());
    return LoadResult::kNotRead;
  }
  // A second daemon started in the same folder would take the first one's
  // pid file, and remove it when it stops.
  if (kind == LoadKind::kFirst) {
    const std::string new_path = parsed->global.pidfile.value_or(frame::pid_file_path());
    if (const int other = frame::other_daemon_in(new_path); other != 0) {
      log_message(kLogProcess, nullptr,
                  "Pid file '%s' belongs to the running tarvex daemon %d, not started\n",
                  new_path.c_str(), other);
      return LoadResult::kNotRead;
    }
  }
  frame::remove_pid_file(frame::pid_file_path());

  auto next = std::make_shared<Generation>();
  std::string pid_path = frame::pid_file_path();
  apply_global_settings(parsed->global, &next->globals, &pid_path);
  frame::set_pid_file_path(pid_path);
  next->auth_methods.push_back(AuthMethod{0, {}, {}, {}});
  next->auth_methods.push_back(AuthMethod{2, {}, {}, {}});
  install_parsed_lists(*parsed, next.get());
  frame::write_pid_file(pid_path);
  next->loaded_at = std::chrono::system_clock::now();
  publish_generation(next);
  if (next->globals.parkidle > 0) prepare_parked_relays();

  refresh_modules(parsed->ext_entries, next->globals.initordinal);
  parsed.reset();

  if (kind == LoadKind::kReread && restart_services(previous->globals, next->globals) != 0)
    return LoadResult::kFailedInstalled;
  // Clients that still use entries of the previous generation hold their own
  // references to it; only the load's reference ends here.
  previous.reset();

  bool ready = control_ready(next->globals);
  if (!ready) log_message(kLogEvent, nullptr, "Control connection not properly configured\n");
  // Start-up said it before the main log was known; where a control
  // connection is asked for, the main log says why it cannot be.
  if (next->globals.control_port != 0 && !rsa_loaded())
    log_message(kLogControl, nullptr, "No control connection without the rsa module: %s\n",
                rsa_module_error().c_str());
  control_enabled_value = ready;
  reread_requested_value = false;
  return LoadResult::kLoaded;
}

}  // namespace tarvex
