// A set of sockets that any number of threads wait on together (epoll), for
// connections that have no thread of their own while nothing moves on them.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvex::platform {

class ReadySet {
 public:
  ReadySet() = default;
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  // 0, or the errno value when the set cannot be made.
  int open();
  bool is_open() const { return set_ >= 0; }
  // Watches fd for readability, an end of stream, a reset or an error. It
  // is reported once, with key, and then no more until removed and added
  // again. 0 or the errno value.
  int add(int fd, uint64_t key);
  void remove(int fd);
  // The key wait gives when the time set by arm_timer has come.
  static constexpr uint64_t kTimerKey = ~uint64_t{0};
  // Until a socket is ready or the timer has come, or timeout_ms (-1 = no
  // limit) passes: true with the socket's key or kTimerKey; false on the
  // time-out (and on an interrupted wait).
  bool wait(uint64_t* key, int timeout_ms);
  // The timer comes at that time (it replaces the earlier one); it stays
  // come until take_timer.
  void arm_timer(std::chrono::steady_clock::time_point at);
  void take_timer();

 private:
  int set_ = -1;
  int timer_ = -1;  // a timerfd on the steady clock, in the set as kTimerKey
};

}  // namespace tarvex::platform
