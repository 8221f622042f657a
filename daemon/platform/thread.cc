// Thread start with the daemon's one stack size, and the ids the registry shows.
#include "daemon/platform/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "daemon/platform/locks.h"
#include "daemon/platform/system.h"

namespace tarvex::platform {

namespace {

std::atomic<int32_t> g_next_id{1};
thread_local int32_t t_id = 0;
thread_local bool t_retire = false;
thread_local bool t_idle = false;

// Never destroyed, like the pool below: a detached thread may still end its
// body while the process exits.
Mutex& g_running_mutex = *new Mutex;
std::unordered_set<int32_t>& g_running GUARDED_BY(g_running_mutex) =
    *new std::unordered_set<int32_t>;

struct Start {
  std::function<void()> body;
  int32_t id;
};

void run_body(std::unique_ptr<Start> s) {
  t_id = s->id;
  // The layers above end their client, with its lines, where memory runs
  // out; what still comes here ends this body only, never the process.
  try {
    s->body();
  } catch (const std::bad_alloc&) {
    std::fputs("tarvex: a thread ended for want of memory\n", stderr);
  }
  MutexLock lock(g_running_mutex);
  g_running.erase(s->id);
}

void* thread_main(void* arg) {
  run_body(std::unique_ptr<Start>(static_cast<Start*>(arg)));
  return nullptr;
}

// Detached threads that have finished their body wait a while for the next
// one: handing a body to a waiting thread costs a wake-up, where a new thread
// costs a clone, its stack set-up and its exit. Each body still has a thread
// of its own for as long as it runs. The rule of every waiting set holds
// (thread.h).
constexpr size_t kMaxWaiting = kIdleThreadLimit;
constexpr auto kWaitingLife = std::chrono::milliseconds(kIdleThreadLifeMs);

extern Mutex& g_pool_mutex;

struct Waiter {
  std::condition_variable cv;
  std::unique_ptr<Start> next GUARDED_BY(g_pool_mutex);
};

// Never destroyed: a waiting thread may still use them while the process
// exits, and a waiter may be woken after the lock that handed it its body was
// released, so waiters are recycled rather than freed.
Mutex& g_pool_mutex = *new Mutex;
std::vector<Waiter*>& g_waiting GUARDED_BY(g_pool_mutex) = *new std::vector<Waiter*>;
std::vector<Waiter*>& g_spare GUARDED_BY(g_pool_mutex) = *new std::vector<Waiter*>;
size_t g_waiters_made GUARDED_BY(g_pool_mutex) = 0;

// A finished thread offers itself; the next body, or null when none came.
std::unique_ptr<Start> wait_for_next() {
  UniqueLock lock(g_pool_mutex);
  if (g_waiting.size() >= kMaxWaiting) return nullptr;
  // Room is made first, so that no push below can fail for want of memory;
  // without it the thread ends rather than wait.
  Waiter* self = nullptr;
  try {
    g_waiting.reserve(kMaxWaiting);
    if (g_spare.empty()) {
      g_spare.reserve(g_waiters_made + 1);  // every waiter ever made can come back
      self = new Waiter;
      ++g_waiters_made;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!self) {
    self = g_spare.back();
    g_spare.pop_back();
  }
  g_waiting.push_back(self);
  // A late wake-up meant for an earlier user of this waiter finds no body
  // and waits on.
  lock.wait_for(self->cv, kWaitingLife,
                [&]() REQUIRES(g_pool_mutex) { return self->next != nullptr; });
  if (!self->next) std::erase(g_waiting, self);
  std::unique_ptr<Start> next = std::move(self->next);
  g_spare.push_back(self);
  lock.unlock();
  // Nothing came for the waiting life: the clients that needed this thread
  // are gone, and what they held can go back.
  if (!next) give_back_free_memory();
  return next;
}

void* pooled_main(void* arg) {
  for (std::unique_ptr<Start> s(static_cast<Start*>(arg)); s;
       s = t_retire ? nullptr : wait_for_next())
    run_body(std::move(s));
  if (t_idle) give_back_free_memory();
  return nullptr;
}

// Hands the body to a waiting thread; false when none waits.
bool hand_to_waiting(std::unique_ptr<Start>& start) {
  UniqueLock lock(g_pool_mutex);
  if (g_waiting.empty()) return false;
  Waiter* w = g_waiting.back();  // the most recent: its stack is still warm
  g_waiting.pop_back();
  w->next = std::move(start);
  // Woken under the lock, the thread would only wait for the lock again.
  lock.unlock();
  w->cv.notify_one();
  return true;
}

// The attributes of a new thread: the daemon's stack size, joinable or
// detached. 0 or the error number; on success the caller destroys them.
int make_attributes(pthread_attr_t* attr, bool joinable) {
  if (int rc = pthread_attr_init(attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(attr, kThreadStackSize);
  if (rc == 0)
    rc = pthread_attr_setdetachstate(attr,
                                     joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (rc != 0) pthread_attr_destroy(attr);
  return rc;
}

}  // namespace

int32_t next_thread_id() { return g_next_id.fetch_add(1); }

int start_thread(std::function<void()> body, bool joinable, ThreadHandle* out, int32_t preset_id) {
  const int32_t id = preset_id >= 0 ? preset_id : next_thread_id();
  std::unique_ptr<Start> start;
  try {
    start = std::make_unique<Start>(Start{std::move(body), id});
    MutexLock lock(g_running_mutex);
    g_running.insert(id);
  } catch (const std::bad_alloc&) {
    return ENOMEM;  // as a thread that cannot be made
  }
  if (!joinable && hand_to_waiting(start)) {
    if (out) *out = ThreadHandle{id, pthread_t{}};
    return 0;
  }
  // No handler is installed for faults inside the body (a bad pointer): on
  // Linux such a fault in a worker ends the whole process, which is the
  // honest outcome.
  pthread_t native{};
  pthread_attr_t attr;
  int rc = make_attributes(&attr, joinable);
  if (rc == 0) {
    rc = pthread_create(&native, &attr, joinable ? thread_main : pooled_main, start.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    MutexLock lock(g_running_mutex);
    g_running.erase(id);
    return rc;
  }
  (void)start.release();  // owned by the new thread now
  if (out) {
    out->id = id;
    out->native = native;
  }
  return 0;
}

int join_thread(const ThreadHandle& t) {
  if (t.id < 0) return EINVAL;
  return pthread_join(t.native, nullptr);
}

bool thread_running(const ThreadHandle& t) {
  MutexLock lock(g_running_mutex);
  return t.id >= 0 && g_running.count(t.id) != 0;
}

int32_t current_thread_id() { return t_id; }

int32_t renew_thread_id() {
  t_id = next_thread_id();
  return t_id;
}

void retire_current_thread() { t_retire = true; }

void retire_idle_thread() {
  t_retire = true;
  t_idle = true;
}

}  // namespace tarvex::platform
