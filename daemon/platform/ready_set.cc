// A set of sockets that threads wait on together: epoll with one-shot
// registrations, and a timerfd for the earliest time-out among them.
#include "daemon/platform/ready_set.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::platform {

ReadySet::~ReadySet() {
  if (timer_ >= 0) ::close(timer_);
  if (set_ >= 0) ::close(set_);
}

int ReadySet::open() {
  set_ = epoll_create1(EPOLL_CLOEXEC);
  if (set_ < 0) return errno;
  // The steady clock is CLOCK_MONOTONIC here, so its time points arm it.
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTimerKey;
  if (timer_ < 0 || epoll_ctl(set_, EPOLL_CTL_ADD, timer_, &ev) != 0) {
    const int rc = errno;
    if (timer_ >= 0) ::close(timer_);
    ::close(set_);
    set_ = timer_ = -1;
    return rc;
  }
  return 0;
}

int ReadySet::add(int fd, uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  return epoll_ctl(set_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void ReadySet::remove(int fd) { (void)epoll_ctl(set_, EPOLL_CTL_DEL, fd, nullptr); }

bool ReadySet::wait(uint64_t* key, int timeout_ms) {
  epoll_event ev{};
  if (epoll_wait(set_, &ev, 1, timeout_ms) != 1) return false;
  *key = ev.data.u64;
  return true;
}

void ReadySet::arm_timer(std::chrono::steady_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  const auto s = duration_cast<seconds>(since);
  itimerspec due{};
  due.it_value.tv_sec = s.count();
  due.it_value.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(since - s).count());
  // Zero would disarm it: a time already past comes at once.
  if (due.it_value.tv_sec <= 0 && due.it_value.tv_nsec <= 0) due.it_value.tv_nsec = 1;
  (void)timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr);
}

void ReadySet::take_timer() {
  // Nothing to read when another waiter took it first.
  uint64_t expirations = 0;
  if (::read(timer_, &expirations, sizeof expirations) < 0) return;
}

}  // namespace tarvex::platform
