// Threads of the daemon: one stack size for all, ids the registry can show.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace tarvex::platform {

// Stack of every thread the daemon starts. Large enough for name lookups
// through NSS (getaddrinfo can use tens of kilobytes of stack); only the pages
// a thread touches are resident.
constexpr size_t kThreadStackSize = 256 * 1024;

// The one rule for every set of threads that wait for work: the threads
// accepting for a listener, the pool serving the parked relays, and the
// finished threads waiting here for their next body. At most
// kIdleThreadLimit of a set wait at a time: one that comes back from its
// work to find as many waiting ends at once, so that a burst of clients
// leaves no more behind. One that has waited kIdleThreadLifeMs without work
// ends, unless it is the last of its set.
constexpr int kIdleThreadLimit = 32;
constexpr int kIdleThreadLifeMs = 5000;

// The count of a set's waiting threads under that rule.
class IdleThreads {
 public:
  // Counts a thread that is started to wait, whatever the limit.
  void add() { n_.fetch_add(1); }
  // A thread back from its work: counted and true, or false (not counted)
  // when the set has as many waiting as the rule keeps.
  bool enter() {
    int now = n_.load();
    do {
      if (now >= kIdleThreadLimit) return false;
    } while (!n_.compare_exchange_weak(now, now + 1));
    return true;
  }
  // A waiting thread took work: true when it was the last one waiting, so
  // that a spare is to be started.
  bool took() { return n_.fetch_sub(1) == 1; }
  // After a wait without work: false, counted out, when others still wait,
  // and the thread is to end; true for the last one, which waits on.
  bool waits_on() {
    int now = n_.load();
    while (now > 1)
      if (n_.compare_exchange_weak(now, now - 1)) return false;
    return true;
  }
  void leave() { n_.fetch_sub(1); }
  int count() const { return n_.load(); }

 private:
  std::atomic<int> n_{0};
};

struct ThreadHandle {
  int32_t id = -1;  // process-unique, never reused; -1 = none
  pthread_t native{};
};

// Allocates the id that the next start_thread call with preset_id will use, so
// that a registry entry can carry it before the thread runs.
int32_t next_thread_id();

// Starts body on a new thread with kThreadStackSize. joinable threads must be
// joined with join_thread; others are detached. Returns 0 or the error number
// (ENOMEM when memory for the start is short). A std::bad_alloc that leaves
// the body ends that body alone; a fault inside a worker (a bad pointer) ends
// the whole process on Linux, nothing catches it.
[[nodiscard]] int start_thread(std::function<void()> body, bool joinable, ThreadHandle* out,
                               int32_t preset_id = -1);
// Waits for a joinable thread; returns 0 or the error number.
int join_thread(const ThreadHandle& t);
// Whether the thread has not yet returned from its body.
bool thread_running(const ThreadHandle& t);
// Id of the calling thread as given by start_thread (0 for the first thread).
int32_t current_thread_id();
// Gives the calling thread a new id, as a newly started thread would get,
// and returns it: for a thread that serves one client after another, each
// under an id of its own.
int32_t renew_thread_id();
// The calling thread ends once its body has returned, rather than waiting
// for another body: one that has waited long enough already.
void retire_current_thread();
// The same for a thread that waited its life without work: the load has
// fallen, so on its way out it gives the allocator's free pages back.
void retire_idle_thread();

}  // namespace tarvex::platform
