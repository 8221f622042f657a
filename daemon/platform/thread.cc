// Thread start with the daemon's one stack size, and the ids the registry shows.
#include "daemon/platform/thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace tarvex::platform {

namespace {

std::atomic<int32_t> g_next_id{1};
thread_local int32_t t_id = 0;

std::mutex g_running_mutex;
std::unordered_set<int32_t> g_running;  // guarded by g_running_mutex

struct Start {
  std::function<void()> body;
  int32_t id;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  t_id = s->id;
  s->body();
  std::lock_guard lock(g_running_mutex);
  g_running.erase(s->id);
  return nullptr;
}

}  // namespace

int32_t next_thread_id() { return g_next_id.fetch_add(1); }

int start_thread(std::function<void()> body, bool joinable, ThreadHandle* out, int32_t preset_id) {
  const int32_t id = preset_id >= 0 ? preset_id : next_thread_id();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  {
    std::lock_guard lock(g_running_mutex);
    g_running.insert(id);
  }
  auto start = std::make_unique<Start>(Start{std::move(body), id});
  // No handler is installed for faults inside the body: on Linux a fault in a
  // worker ends the whole process, which is the honest outcome.
  pthread_t native{};
  int rc = pthread_create(&native, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard lock(g_running_mutex);
    g_running.erase(id);
    return rc;
  }
  start.release();  // owned by the new thread now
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
  std::lock_guard lock(g_running_mutex);
  return t.id >= 0 && g_running.count(t.id) != 0;
}

int32_t current_thread_id() { return t_id; }

}  // namespace tarvex::platform
