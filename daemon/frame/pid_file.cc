// The pid file: written by every load, removed at the end, and never taken
// from another tarvex daemon that is running.
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "daemon/frame/frame_state.h"
#include "daemon/log/log.h"
#include "daemon/platform/event.h"
#include "daemon/platform/files.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/system.h"

namespace tarvex::frame {

namespace {

// Held over the ownership check and the write or removal together, so no pid file is written after
// end_pid_file. other_daemon_in does not take it and may be called with it held.
platform::Mutex pid_file_mutex;
bool ending GUARDED_BY(pid_file_mutex) = false;  // no pid file is written once set

}  // namespace

int pid_in_file(const std::string& path) {
  platform::RegularFile f;
  if (platform::open_regular_file(path, &f) != platform::OpenResult::kOpened) return -1;
  int pid = -1;
  if (std::fscanf(f.file.get(), "%d", &pid) != 1) return -1;
  return pid;
}

int other_daemon_in(const std::string& path) {
  const int pid = pid_in_file(path);
  if (pid <= 0 || pid == platform::own_pid()) return 0;
  // A pid whose process holds no re-read event counts as stale and gives 0, so its file may be
  // overwritten or removed.
  return platform::holds_reread_event(pid) ? pid : 0;
}

void write_pid_file(const std::string& path) {
  platform::MutexLock lock(pid_file_mutex);
  if (ending) return;
  if (const int other = other_daemon_in(path); other != 0) {
    log_message(kLogProcess, nullptr, "Pid file '%s' belongs to the running tarvex daemon %d\n",
                path.c_str(), other);
    return;
  }
  // Never through a link: in a folder others may write, one planted there
  // would have the daemon (perhaps as root) empty and overwrite any file.
  platform::WritableFile f;
  const int error = f.create(path);
  if (error == ELOOP) {
    log_message(kLogProcess, nullptr, "Pid file '%s' is a symbolic link, not written\n",
                path.c_str());
    return;
  }
  const std::string text = std::to_string(platform::own_pid()) + "\n";
  errno = 0;
  bool ok = error == 0 &&
            f.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  int why = error != 0 ? error : errno;
  if (!f.close()) {
    ok = false;
    if (why == 0) why = errno;
  }
  if (ok) return;
  const std::string reason = platform::error_text(why != 0 ? why : EIO);
  log_message(kLogProcess, nullptr, "Cant write pid file '%s': %s\n", path.c_str(), reason.c_str());
  // At start-up whoever started the daemon hears of it, also when the log is a file.
  if (!started() && !log_main_file().empty())
    std::fprintf(stderr, "tarvex: cannot write the pid file %s: %s\n", path.c_str(),
                 reason.c_str());
}

void remove_pid_file(const std::string& path) {
  platform::MutexLock lock(pid_file_mutex);
  if (other_daemon_in(path) == 0) std::remove(path.c_str());
}

void end_pid_file(const std::string& path) {
  platform::MutexLock lock(pid_file_mutex);
  // Set before the mutex is released, so a write_pid_file waiting for it returns without writing.
  ending = true;
  if (other_daemon_in(path) == 0) std::remove(path.c_str());
}

}  // namespace tarvex::frame
