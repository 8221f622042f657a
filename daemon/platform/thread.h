// Threads of the daemon: one stack size for all, ids the registry can show.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>

namespace tarvex::platform {

// Stack of every thread the daemon starts. Large enough for name lookups
// through NSS (getaddrinfo can use tens of kilobytes of stack); only the pages
// a thread touches are resident.
constexpr size_t kThreadStackSize = 256 * 1024;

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

}  // namespace tarvex::platform
