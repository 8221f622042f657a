// The control thread as far as it exists: the control channel is not built
// yet, so starting it only says so and records a started thread, which keeps
// the re-read loop from trying again after every request.
#include <atomic>

#include "daemon/control/control.h"
#include "daemon/log/log.h"

namespace tarvex {

namespace {
std::atomic<bool> started{false};
}

int start_control_thread(const ControlHooks&) {
  log_message(0, nullptr, "Control connection is not available in this version\n");
  started = true;
  return 0;
}

bool control_thread_started() { return started; }

void stop_control_thread() { started = false; }

}  // namespace tarvex
