// The pool of parked TCP relays: one set holds their sockets, and its
// threads keep the rule of every set of waiting threads (platform/thread.h):
// the last one waiting starts a spare before it goes on with a relay, at
// most kIdleThreadLimit wait, and one idle for its life ends unless it is
// the last.
#include "daemon/relay/relay_park.h"

#include <new>
#include <unordered_map>

#include "daemon/platform/locks.h"
#include "daemon/platform/ready_set.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

class ParkPool {
 public:
  bool park(std::unique_ptr<ClientRecord>& record, const ClientFinish& finish,
            std::optional<ParkClock::time_point> deadline) EXCLUDES(mutex_);
  // The set and its first thread; false when either cannot be had.
  bool prepare() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return serving();
  }

 private:
  // The set, made on first use; false when it cannot be had.
  bool ready() REQUIRES(mutex_);
  // The set and a thread that serves it.
  bool serving() REQUIRES(mutex_) {
    if (!ready()) return false;
    if (!started_ && !start_waiter()) return false;
    started_ = true;
    return true;
  }
  bool start_waiter();
  void serve();
  // The relay of key, or the first whose time-out has come, out of the set;
  // null when none (already taken, or nothing due yet).
  std::unique_ptr<ParkedRelay> take(uint64_t key) REQUIRES(mutex_);
  std::unique_ptr<ParkedRelay> take_due() REQUIRES(mutex_);
  void arm_for_first() REQUIRES(mutex_);

  platform::Mutex mutex_;
  // Opened under the lock before the first thread starts, and then only
  // waited on, added to and taken from, which the system orders itself.
  platform::ReadySet set_;
  bool refused_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  uint64_t next_key_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<uint64_t, std::unique_ptr<ParkedRelay>> parked_ GUARDED_BY(mutex_);
  std::multimap<ParkClock::time_point, uint64_t> due_ GUARDED_BY(mutex_);
  platform::IdleThreads waiting_;
};

// Never destroyed: its threads may still serve while the process exits.
ParkPool& pool() {
  static ParkPool& p = *new ParkPool;
  return p;
}

bool ParkPool::ready() {
  if (set_.is_open()) return true;
  if (refused_) return false;
  refused_ = set_.open() != 0;
  return !refused_;
}

bool ParkPool::start_waiter() {
  waiting_.add();
  try {
    if (platform::start_thread([this] { serve(); }, false, nullptr) == 0) return true;
  } catch (const std::bad_alloc&) {
    // No memory for the body: a thread that cannot be made.
  }
  waiting_.leave();
  return false;
}

bool ParkPool::park(std::unique_ptr<ClientRecord>& record, const ClientFinish& finish,
                    std::optional<ParkClock::time_point> deadline) {
  const int fds[2] = {record->client_socket, record->remote_socket};
  platform::MutexLock lock(mutex_);
  if (!serving()) return false;
  const uint64_t key = next_key_++;
  auto due = due_.end();
  try {
    auto entry = std::make_unique<ParkedRelay>(ParkedRelay{nullptr, finish, deadline, due_.end()});
    if (deadline) due = entry->due = due_.emplace(*deadline, key);
    ParkedRelay* raw = entry.get();
    parked_.emplace(key, std::move(entry));
    raw->record = std::move(record);
  } catch (const std::bad_alloc&) {
    if (due != due_.end()) due_.erase(due);
    return false;
  }
  // A byte or a cancel that came before is reported at once: the set
  // looks at what is ready when a socket is added.
  int added = 0;
  while (added < 2 && set_.add(fds[added], key) == 0) ++added;
  if (added < 2) {
    record = std::move(take(key)->record);
    return false;
  }
  if (deadline && due_.begin()->second == key) set_.arm_timer(*deadline);
  return true;
}

std::unique_ptr<ParkedRelay> ParkPool::take(uint64_t key) {
  auto it = parked_.find(key);
  if (it == parked_.end()) return nullptr;
  std::unique_ptr<ParkedRelay> p = std::move(it->second);
  parked_.erase(it);
  if (p->deadline) due_.erase(p->due);
  set_.remove(p->record->client_socket);
  set_.remove(p->record->remote_socket);
  return p;
}

std::unique_ptr<ParkedRelay> ParkPool::take_due() {
  set_.take_timer();
  std::unique_ptr<ParkedRelay> p;
  if (!due_.empty() && due_.begin()->first <= ParkClock::now()) p = take(due_.begin()->second);
  arm_for_first();
  return p;
}

void ParkPool::arm_for_first() {
  if (!due_.empty()) set_.arm_timer(due_.begin()->first);
}

void ParkPool::serve() {
  for (;;) {
    uint64_t key = 0;
    if (!set_.wait(&key, platform::kIdleThreadLifeMs)) {
      if (waiting_.waits_on()) continue;
      platform::retire_idle_thread();
      return;
    }
    std::unique_ptr<ParkedRelay> relay;
    {
      platform::MutexLock lock(mutex_);
      relay = key == platform::ReadySet::kTimerKey ? take_due() : take(key);
    }
    // Taken by another thread already, or nothing due yet.
    if (!relay) continue;
    if (waiting_.took()) (void)start_waiter();
    resume_tcp_relay(std::move(relay));
    if (!waiting_.enter()) {
      platform::retire_current_thread();
      return;
    }
  }
}

}  // namespace

void prepare_parked_relays() {
  try {
    (void)pool().prepare();
  } catch (const std::bad_alloc&) {
    // Tried again by the first relay that is to be parked.
  }
}

bool park_relay(std::unique_ptr<ClientRecord>& record, const ClientFinish& finish,
                std::optional<ParkClock::time_point> deadline) {
  // Without memory for the pool itself the relay stays where it is.
  try {
    return pool().park(record, finish, deadline);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tarvex
