// Failures for want of a resource the system hands out (descriptors, memory,
// threads) come in episodes: a loop that meets one meets it again at once,
// until the resource comes back. An episode is reported once, when it
// begins, and the caller waits a little longer after each failure, so that
// the loop neither spins nor fills the log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "daemon/listen/refusal_log.h"
#include "daemon/platform/locks.h"

namespace tarvex {

struct ClientRecord;

class Shortage {
 public:
  // Counts a failure; true for the first of an episode, which the caller
  // reports.
  bool failed() { return ++failures_ == 1; }
  // A success ends the episode; returns how many failures it had (0: none).
  int ended() {
    const int n = failures_;
    failures_ = 0;
    return n;
  }
  // The wait after the latest failure: 10 ms, doubling up to 320 ms, so that
  // a short shortage costs little delay and a long one little CPU.
  std::chrono::milliseconds pause() const { return pause_after(failures_); }
  static std::chrono::milliseconds pause_after(int failures) {
    constexpr int kSteps = 5;
    const int step = failures < 1 ? 0 : (failures - 1 < kSteps ? failures - 1 : kSteps);
    return std::chrono::milliseconds(10 << step);
  }

 private:
  int failures_ = 0;
};

// Whether a socket error code (10000 + BSD number) says that descriptors or
// memory ran out.
bool for_want_of_resources(int sock_error);

// The shortage of descriptors (or memory) that one listener meets, with the
// clients it serves: the SOCKS listener, a TcpMap, a UdpMap. An episode
// begins with the first accept, or socket for a client, that fails so, and
// ends once a second has gone by without a failure (after a failed socket,
// a second from the next success): each descriptor a client gives back
// lets one more in, which must not end the episode and begin the next each
// time. Of an episode the first failed accept is logged; the sockets
// clients could not have are logged as refused clients are, the first few
// of a second in full and the rest summed up once that second is over; and
// its end is told with the count of each.
class DescriptorShortage {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kCalm = std::chrono::seconds(1);

  // Called without the lock whenever something comes due that tick must
  // write, so that whoever ticks does it in time.
  void set_waker(std::function<void()> wake) EXCLUDES(mutex_);

  // An accept failed so: true for the first of the episode, which the caller
  // logs.
  bool accept_failed(Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // A socket for a client could not be made so (the thread's last socket
  // error says why): true when its line is to be written.
  bool socket_failed(Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // An accept took a connection, or a client's socket was made: cheap
  // outside an episode.
  void succeeded() {
    if (on_.load(std::memory_order_relaxed)) succeeded_at(Clock::now());
  }
  void succeeded_at(Clock::time_point now) EXCLUDES(mutex_);
  // Writes what has come due by now: the sum of the socket lines held back
  // once their second is over, the end of an episode calm for kCalm. The
  // milliseconds until more comes due, or -1.
  int tick(Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // Writes the sum of what is held back at once (the listener's end).
  void flush() EXCLUDES(mutex_);
  // The wait after a failed accept, as Shortage::pause: the failed accepts
  // since the latest success count.
  std::chrono::milliseconds pause() const EXCLUDES(mutex_);

 private:
  // Writes the sum of the held-back socket lines when it is due (or flush).
  void write_summary(Clock::time_point now, bool flush) REQUIRES(mutex_);
  // A failure at now: the episode is on and not calm; true when it begins.
  bool failure(Clock::time_point now, bool of_socket) REQUIRES(mutex_);
  // When the episode is to end if nothing fails meanwhile; none when it is
  // off, or waits for a success.
  std::optional<Clock::time_point> end_due() const REQUIRES(mutex_);
  void wake(bool due) const;

  mutable platform::Mutex mutex_;
  std::function<void()> wake_ GUARDED_BY(mutex_);
  std::atomic<bool> on_{false};  // an episode is on, read without the lock
  int32_t failed_accepts_ GUARDED_BY(mutex_) = 0;
  int32_t failed_sockets_ GUARDED_BY(mutex_) = 0;
  int streak_ GUARDED_BY(mutex_) = 0;  // failed accepts since the latest success
  Clock::time_point last_failure_ GUARDED_BY(mutex_){};
  bool last_of_socket_ GUARDED_BY(mutex_) = false;  // the latest failure was a client's socket
  // The first success after the latest failure.
  std::optional<Clock::time_point> calm_since_ GUARDED_BY(mutex_);
  RefusalLog socket_lines_ GUARDED_BY(mutex_);
  int held_error_ GUARDED_BY(mutex_) = 0;  // why the latest held-back socket failed
};

// While the calling thread serves the clients of a listener: the sockets
// they fail to get count in its shortage.
class ServingFor {
 public:
  explicit ServingFor(DescriptorShortage* shortage);
  ~ServingFor();
  ServingFor(const ServingFor&) = delete;
  ServingFor& operator=(const ServingFor&) = delete;

 private:
  DescriptorShortage* previous_;
};

// Logs that socket() failed for a client (or, client null, for the daemon):
// format takes the error's text. A failure for want of descriptors or memory
// on a thread that serves a listener counts in that listener's shortage,
// which decides whether the line is written.
void log_socket_failure(const ClientRecord* client, const char* format);
// A socket was made: to the shortage of the listener served, a success.
void socket_made();

}  // namespace tarvex
