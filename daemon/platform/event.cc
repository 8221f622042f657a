// The re-read event as a POSIX named semaphore.
#include "daemon/platform/event.h"

#include <fcntl.h>

#include <cerrno>

namespace tarvex::platform {

namespace {

// What resetting an event that was not posted reports (OS/2 ERROR_ALREADY_RESET).
constexpr int kAlreadyReset = 300;

}  // namespace

std::string reread_event_name(int pid) { return "/tarvex.R" + std::to_string(pid); }

NamedEvent::NamedEvent(sem_t* sem, std::string name, bool owner)
    : sem_(sem), name_(std::move(name)), owner_(owner) {}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name, int* rc) {
  sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (s == SEM_FAILED && errno == EEXIST) {
    // The name carries our own pid, so whoever left it behind is gone.
    sem_unlink(name.c_str());
    s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  }
  if (s == SEM_FAILED) {
    *rc = errno;
    return nullptr;
  }
  *rc = 0;
  return std::unique_ptr<NamedEvent>(new NamedEvent(s, name, true));
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, int* rc) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) {
    *rc = errno;
    return nullptr;
  }
  *rc = 0;
  return std::unique_ptr<NamedEvent>(new NamedEvent(s, name, false));
}

NamedEvent::~NamedEvent() {
  sem_close(sem_);
  if (owner_) unlink();
}

int NamedEvent::post() { return sem_post(sem_) == 0 ? 0 : errno; }

int NamedEvent::reset() {
  bool any = false;
  while (sem_trywait(sem_) == 0) any = true;
  return any ? 0 : kAlreadyReset;
}

int NamedEvent::wait() {
  while (sem_wait(sem_) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void NamedEvent::unlink() {
  if (owner_) {
    sem_unlink(name_.c_str());
    owner_ = false;
  }
}

}  // namespace tarvex::platform
