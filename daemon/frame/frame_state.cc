// Small pieces of process state: the paths, the rsa flag, the re-read event.
#include "daemon/frame/frame_state.h"

#include <cerrno>
#include <memory>

#include "daemon/frame/process.h"
#include "daemon/platform/event.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/system.h"

namespace tarvex {

namespace {

platform::Mutex paths_mutex;
std::string config_path_value GUARDED_BY(paths_mutex) = kDefaultConfigPath;
std::string pid_path_value GUARDED_BY(paths_mutex) = kDefaultPidPath;

bool rsa_loaded_value = false;  // written once by start-up before other threads run

const frame::ProcessStart process_started_at{std::chrono::system_clock::now(),
                                             std::chrono::steady_clock::now()};

platform::Mutex event_mutex;
std::unique_ptr<platform::NamedEvent> reread_event GUARDED_BY(event_mutex);

}  // namespace

std::string config_path() {
  platform::MutexLock lock(paths_mutex);
  return config_path_value;
}

void set_config_path(const std::string& path) {
  platform::MutexLock lock(paths_mutex);
  config_path_value = path;
}

bool rsa_loaded() { return rsa_loaded_value; }

namespace frame {

std::string pid_file_path() {
  platform::MutexLock lock(paths_mutex);
  return pid_path_value;
}

void set_pid_file_path(const std::string& path) {
  platform::MutexLock lock(paths_mutex);
  pid_path_value = path;
}

void set_rsa_loaded(bool loaded) { rsa_loaded_value = loaded; }

const ProcessStart& process_start() { return process_started_at; }

int create_reread_event() {
  std::string name = platform::reread_event_name(platform::own_pid());
  int rc = 0;
  // A name left behind by a killed process with the same pid is taken over.
  auto event = platform::NamedEvent::create(name, &rc);
  if (!event) return rc ? rc : EINVAL;
  event->reset();
  platform::MutexLock lock(event_mutex);
  reread_event = std::move(event);
  return 0;
}

int post_reread_event() {
  platform::MutexLock lock(event_mutex);
  return reread_event ? reread_event->post() : ENOENT;
}

void unlink_reread_event() {
  platform::MutexLock lock(event_mutex);
  if (reread_event) reread_event->unlink();
}

// The loop waits on the event outside event_mutex: the event lives until the
// process ends (the clean-up only unlinks its name).
platform::NamedEvent* reread_event_for_loop() {
  platform::MutexLock lock(event_mutex);
  return reread_event.get();
}

}  // namespace frame
}  // namespace tarvex
