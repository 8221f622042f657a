// The threads that accept a listening socket's connections and serve them.
#include "daemon/listen/acceptors.h"

#include <new>
#include <thread>

#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"

namespace tarvex {

namespace {

// A waiting thread that has had no connection for this long ends, unless it
// is the only one: those a burst of clients left behind go, each with its
// stack and task.
constexpr int kIdleLifeMs = platform::kIdleThreadLifeMs;
// How often run() tries again to start the first thread.
constexpr auto kStartRetry = std::chrono::seconds(1);

}  // namespace

// Without the limit the threads a burst left behind only stay.
Acceptors::Acceptors(int listener, const char* failure_format, Serve serve)
    : listener_(listener),
      failure_format_(failure_format),
      serve_(std::move(serve)),
      limited_(platform::sock_limit_accept_wait(listener, kIdleLifeMs) == 0) {
  descriptors_.set_waker([this] { poke(); });
}

bool Acceptors::start() {
  if (!start_waiting_thread()) return false;
  platform::MutexLock lock(mutex_);
  started_ = true;
  return true;
}

bool Acceptors::started() {
  platform::MutexLock lock(mutex_);
  return started_;
}

bool Acceptors::start_waiting_thread() {
  waiting_.add();
  std::shared_ptr<Acceptors> self = shared_from_this();
  try {
    if (platform::start_thread([self] { self->loop(); }, false, nullptr) == 0) return true;
  } catch (const std::bad_alloc&) {
    // No memory for the body: a thread that cannot be made.
  }
  leave();
  return false;
}

void Acceptors::loop() {
  // Started just before accepting ended.
  if (ended_.load()) return leave();
  ServingFor serving(&descriptors_);
  for (;;) {
    platform::Endpoint peer{};
    int fd = platform::sock_accept(listener_, &peer, limited_);
    if (fd < 0) {
      const bool idle = platform::sock_errno() == platform::kSockEWOULDBLOCK &&
                        !platform::is_cancelled(listener_);
      if (idle ? waits_on() : failed_accept()) continue;
      return;
    }
    descriptors_.succeeded();
    const bool no_spare = took_connection() && !start_waiting_thread();
    // serve_ closes the connection whatever happens; memory that runs out
    // before its client is entered ends only that client.
    try {
      serve_(*this, fd, peer, no_spare);
    } catch (const std::bad_alloc&) {
      log_message(kLogProcess, &peer, "Not enough memory for a client, so close it\n");
    }
    if (!enter()) return;
    // Clients that keep coming while threads are short wait in the queue a
    // little longer each time, so that the thread does not spin. It counts
    // as waiting meanwhile: a thread that comes back from its client then
    // serves the next one, rather than refusing it for want of a spare.
    if (no_spare) pause_after_thread_failure();
  }
}

bool Acceptors::enter() {
  if (!waiting_.enter()) {
    // As many wait already: not in the pool of finished threads either.
    platform::retire_current_thread();
    return false;
  }
  if (!ended_.load()) return true;
  leave();
  return false;
}

void Acceptors::leave() {
  waiting_.leave();
  if (!ended_.load()) return;
  platform::MutexLock lock(mutex_);
  changed_.notify_all();
}

bool Acceptors::took_connection() { return waiting_.took() && !ended_.load(); }

bool Acceptors::end(bool logged) {
  platform::MutexLock lock(mutex_);
  if (ended_.load()) return false;
  ended_.store(true);
  failure_logged_ = logged;
  return true;
}

bool Acceptors::waits_on() {
  // Counted out at once when others still wait: the last of them to leave
  // wakes run(), so no wake-up is owed here.
  if (waiting_.waits_on()) return true;
  // It has waited long enough: not again in the pool either.
  platform::retire_idle_thread();
  return false;
}

bool Acceptors::failed_accept() {
  switch (classify_accept_failure(listener_)) {
    case AcceptFailure::kRetry:
      log_message(kLogSocket, nullptr, failure_format_, last_socket_error_text());
      return true;
    case AcceptFailure::kPauseAndRetry:
      return pause_for_resources();
    case AcceptFailure::kEnd:
      break;
  }
  // A cancel is the listener's stop, which its own thread logs.
  if (platform::is_cancelled(listener_)) {
    end(false);
  } else if (end(true)) {
    // A fault of the socket itself, said once; the others are woken to leave.
    log_message(kLogSocket, nullptr, failure_format_, last_socket_error_text());
    platform::so_cancel(listener_);
  }
  leave();
  return false;
}

bool Acceptors::pause_for_resources() {
  if (descriptors_.accept_failed())
    log_message(kLogSocket, nullptr, failure_format_, last_socket_error_text());
  // Each thread waiting in accept holds the descriptor it will hand out:
  // one that cannot have one while others wait is one too many, and goes
  // as an idle one does, rather than fail again and again.
  if (!waits_on()) return false;
  std::this_thread::sleep_for(descriptors_.pause());
  return true;
}

bool Acceptors::thread_failed() {
  platform::MutexLock lock(mutex_);
  threads_short_.store(true);
  return threads_.failed();
}

int Acceptors::threads_back() {
  if (!threads_short_.load()) return 0;
  platform::MutexLock lock(mutex_);
  threads_short_.store(false);
  return threads_.ended();
}

void Acceptors::pause_after_thread_failure() {
  std::chrono::milliseconds pause{};
  {
    platform::MutexLock lock(mutex_);
    pause = threads_.pause();
  }
  std::this_thread::sleep_for(pause);
}

void Acceptors::poke() {
  platform::MutexLock lock(mutex_);
  poked_ = true;
  changed_.notify_all();
}

bool Acceptors::run(const Tick& tick) {
  while (!started() && !start()) {
    if (thread_failed()) log_message(kLogProcess, nullptr, "Failed to create thread\n");
    // Until the first thread runs, only this thread sees a cancel.
    for (auto t = std::chrono::steady_clock::now() + kStartRetry;
         std::chrono::steady_clock::now() < t;) {
      if (platform::is_cancelled(listener_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (int n = threads_back())
    log_message(kLogEvent, nullptr, "Creating client threads again after %d failed\n", n);
  for (;;) {
    int due_ms = tick ? tick() : -1;
    const int shortage_due = descriptors_.tick();
    if (shortage_due >= 0 && (due_ms < 0 || shortage_due < due_ms)) due_ms = shortage_due;
    platform::UniqueLock lock(mutex_);
    auto wake = [this]()
                    REQUIRES(mutex_) { return poked_ || (ended_.load() && waiting_.count() == 0); };
    if (due_ms < 0) {
      lock.wait(changed_, wake);
    } else {
      lock.wait_for(changed_, std::chrono::milliseconds(due_ms), wake);
    }
    if (ended_.load() && waiting_.count() == 0) {
      descriptors_.flush();
      return failure_logged_;
    }
    poked_ = false;
  }
}

}  // namespace tarvex
