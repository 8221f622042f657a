// The first thread's life after start-up: re-reads on request, and the
// control thread started whenever the control connection is configured.
#include "daemon/config/generation.h"
#include "daemon/control/control.h"
#include "daemon/frame/frame_state.h"
#include "daemon/frame/process.h"
#include "daemon/log/log.h"
#include "daemon/platform/event.h"
#include "daemon/platform/notify.h"
#include "daemon/platform/system.h"

namespace tarvex::frame {

namespace {

ControlHooks control_hooks() {
  ControlHooks hooks;
  hooks.reread = [](const std::string& path) { return reread_configuration(path); };
  hooks.config_path = [] { return config_path(); };
  hooks.set_config_path = [](const std::string& path) {
    set_config_path(path);
    record_config_path();
  };
  hooks.end_process = [](int code) { end_process(code); };
  hooks.control_enabled = [] { return control_enabled(); };
  hooks.version = TARVEX_VERSION;
  hooks.started_at = process_start().wall;
  hooks.started_steady = process_start().steady;
  return hooks;
}

// A re-read up to its outcome; READY=1 is the caller's, once a request that
// comes after it can no longer be absorbed.
RereadResult load_for_reread(const std::string& path) {
  platform::notify_reloading();
  const LoadResult result = load_configuration(path, LoadKind::kReread);
  if (result == LoadResult::kLoaded) return RereadResult::kLoaded;
  // The setting in force decides: after a file that did not read, that is
  // still the one the daemon ran with.
  const bool keep = result == LoadResult::kNotRead &&
                    current_generation()->globals.rereadfailure == RereadFailure::kKeep;
  return keep ? RereadResult::kKept : RereadResult::kEnds;
}

}  // namespace

RereadResult reread_configuration(const std::string& path) {
  const RereadResult result = load_for_reread(path);
  if (result != RereadResult::kEnds) platform::notify_service_manager("READY=1");
  return result;
}

int reread_loop() {
  platform::NamedEvent* event = reread_event_for_loop();
  for (;;) {
    if (reread_requested()) {
      const RereadResult result = load_for_reread(config_path());
      if (result == RereadResult::kEnds) {
        log_message(kLogProcess, nullptr, "Rereading config file failed, Bailing out\n");
        end_process(1);
      }
      if (result == RereadResult::kKept) {
        log_message(kLogProcess, nullptr, "%s", kRereadKeptText);
        clear_reread_request();
      } else {
        log_message(kLogCheck, nullptr, "Rereading config file successfull\n");
      }
      // Posts that came in during the re-read are absorbed here: one re-read
      // answers a burst of requests. Only then: a request made while the
      // daemon was still starting must not be lost.
      int rc = event->reset();
      if (rc != 0) log_message(kLogTrace, nullptr, "DosResetEventSem returned %d\n", rc);
      // Ready only now: a request made after this notice is a new one.
      platform::notify_service_manager("READY=1");
    }
    if (control_enabled() && !control_thread_started()) {
      log_message(kLogEvent, nullptr, "Starting control thread\n");
      if (start_control_thread(control_hooks()) != 0) {
        log_message(kLogProcess, nullptr, "Failed to create control thread\n");
        return 1;
      }
    }
    log_message(kLogTrace, nullptr, "Waiting for config requests\n");
    int rc = event->wait();
    if (rc != 0) {
      log_message(kLogEvent, nullptr, "DosWAITEventSem returned %d\n", rc);
      log_message(kLogEvent, nullptr, "%s\n", platform::error_text(rc).c_str());
      continue;
    }
    log_message(kLogEvent, nullptr, "Received config reread request\n");
    request_reread();
  }
}

}  // namespace tarvex::frame
