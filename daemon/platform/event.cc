// The re-read event as a POSIX named semaphore.
#include "daemon/platform/event.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>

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

int NamedEvent::wait_for(int timeout_ms) {
  if (timeout_ms < 0) return wait();
  // sem_timedwait takes an absolute CLOCK_REALTIME deadline, so an
  // interrupted wait resumes with whatever time is left.
  timespec deadline{};
  if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return errno;
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(sem_, &deadline) != 0) {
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
