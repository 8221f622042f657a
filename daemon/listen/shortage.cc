#include "daemon/listen/shortage.h"

#include <cerrno>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

thread_local DescriptorShortage* t_serving = nullptr;

int ms_until(DescriptorShortage::Clock::time_point at, DescriptorShortage::Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

int earliest(int a, int b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); }

}  // namespace

bool for_want_of_resources(int sock_error) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
    if (sock_error == platform::bsd_socket_error(e)) return true;
  return false;
}

void DescriptorShortage::set_waker(std::function<void()> wake) {
  platform::MutexLock lock(mutex_);
  wake_ = std::move(wake);
}

void DescriptorShortage::wake(bool due) const {
  if (!due) return;
  std::function<void()> w;
  {
    platform::MutexLock lock(mutex_);
    w = wake_;
  }
  if (w) w();
}

bool DescriptorShortage::failure(Clock::time_point now, bool of_socket) {
  write_summary(now, false);
  const bool began = !on_.load(std::memory_order_relaxed);
  on_.store(true, std::memory_order_relaxed);
  last_failure_ = now;
  last_of_socket_ = of_socket;
  calm_since_.reset();
  return began;
}

bool DescriptorShortage::accept_failed(Clock::time_point now) {
  bool first = false, began = false;
  {
    platform::MutexLock lock(mutex_);
    began = failure(now, false);
    ++streak_;
    first = ++failed_accepts_ == 1;
  }
  wake(began);  // its end comes due by itself
  return first;
}

bool DescriptorShortage::socket_failed(Clock::time_point now) {
  bool shown = false, due = false;
  {
    platform::MutexLock lock(mutex_);
    failure(now, true);
    ++failed_sockets_;
    const bool held_before = socket_lines_.ms_until_summary(now) >= 0;
    shown = socket_lines_.refused(now);
    if (!shown) held_error_ = platform::sock_errno();
    due = !shown && !held_before;
  }
  wake(due);
  return shown;
}

void DescriptorShortage::succeeded_at(Clock::time_point now) {
  bool due = false;
  {
    platform::MutexLock lock(mutex_);
    if (!on_.load(std::memory_order_relaxed)) return;
    streak_ = 0;
    if (!calm_since_) {
      calm_since_ = now;
      due = true;
    }
  }
  // The end is told by tick; also where nobody ticks, by a later success.
  wake(due);
  tick(now);
}

void DescriptorShortage::write_summary(Clock::time_point now, bool flush) {
  if (auto n = socket_lines_.take_summary(now, flush))
    log_message(kLogSocket, nullptr, "%d more client sockets could not be created: %s\n", *n,
                socket_error_text(held_error_));
}

std::optional<DescriptorShortage::Clock::time_point> DescriptorShortage::end_due() const {
  if (!on_.load(std::memory_order_relaxed)) return std::nullopt;
  // An accepting thread that failed tries again several times a second while
  // the shortage lasts: a second without a failure shows that it is over. A
  // client that could not have a socket tries nothing more: the second
  // counts from the next success.
  if (!last_of_socket_) return last_failure_ + kCalm;
  if (calm_since_) return *calm_since_ + kCalm;
  return std::nullopt;
}

int DescriptorShortage::tick(Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  write_summary(now, false);
  int due = socket_lines_.ms_until_summary(now);
  const std::optional<Clock::time_point> end = end_due();
  if (!end) return due;
  if (now < *end) return earliest(due, ms_until(*end, now));
  write_summary(now, true);
  if (failed_accepts_ > 0)
    log_message(kLogEvent, nullptr, "Accepting clients again after %d failed accepts\n",
                failed_accepts_);
  if (failed_sockets_ > 0)
    log_message(kLogEvent, nullptr, "Creating client sockets again after %d failed\n",
                failed_sockets_);
  failed_accepts_ = failed_sockets_ = 0;
  calm_since_.reset();
  on_.store(false, std::memory_order_relaxed);
  return -1;
}

void DescriptorShortage::flush() {
  platform::MutexLock lock(mutex_);
  write_summary(Clock::now(), true);
}

std::chrono::milliseconds DescriptorShortage::pause() const {
  platform::MutexLock lock(mutex_);
  return Shortage::pause_after(streak_);
}

ServingFor::ServingFor(DescriptorShortage* shortage) : previous_(t_serving) {
  t_serving = shortage;
}

ServingFor::~ServingFor() { t_serving = previous_; }

void log_socket_failure(const ClientRecord* client, const char* format) {
  if (t_serving && for_want_of_resources(platform::sock_errno()) && !t_serving->socket_failed())
    return;
  log_message(kLogSocket, client, format, last_socket_error_text());
}

void socket_made() {
  if (t_serving) t_serving->succeeded();
}

}  // namespace tarvex
