// A system-wide event that a second process finds by the daemon's pid.
#pragma once

#include <semaphore.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvex::platform {

// Name of the re-read event of the daemon with this pid ("/tarvex.R<pid>").
std::string reread_event_name(int pid);

// Whether a running process pid holds its own re-read event, the mark of a
// running tarvex daemon: the event exists and that process has it open. When
// the process's memory map cannot be read (another user's process), the
// event's existence and the process's count.
bool holds_reread_event(int pid);

// Removes the re-read events left behind by daemons that no longer run (a
// daemon ended by SIGKILL cannot remove its own); the names removed are
// added to *removed.
void remove_stale_reread_events(std::vector<std::string>* removed);

class NamedEvent {
 public:
  // Creates the event (exclusive, mode 0600); *rc gets 0 or the errno value.
  static std::unique_ptr<NamedEvent> create(const std::string& name, int* rc);
  // Opens an existing event; *rc gets 0 or the errno value.
  static std::unique_ptr<NamedEvent> open(const std::string& name, int* rc);
  ~NamedEvent();  // closes; the creator also unlinks the name
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  int post();  // 0 or errno
  // Drains every pending post; 0 when at least one was pending, else a
  // non-zero code (as resetting an event that was not posted reports).
  int reset();
  int wait();  // waits without limit, retrying EINTR; 0 or errno
  // Waits at most timeout_ms milliseconds (-1 = no limit), retrying EINTR
  // with the time left; 0, ETIMEDOUT or errno.
  int wait_for(int timeout_ms);
  void unlink();  // removes the name now (also done by the creator's destructor)
  const std::string& name() const { return name_; }

 private:
  NamedEvent(sem_t* sem, std::string name, bool owner);
  sem_t* sem_;
  std::string name_;
  bool owner_;
};

}  // namespace tarvex::platform
