// Mutexes that Clang's thread-safety analysis understands, and the macros
// that say which lock guards what. The standard library's mutexes carry no
// annotations, so shared state is guarded by these instead; with GCC the
// macros are empty and the wrappers cost nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARVEX_TSA(x) __attribute__((x))
#else
#define TARVEX_TSA(x)
#endif

#define CAPABILITY(x) TARVEX_TSA(capability(x))
#define SCOPED_CAPABILITY TARVEX_TSA(scoped_lockable)
#define GUARDED_BY(x) TARVEX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TARVEX_TSA(pt_guarded_by(x))
#define REQUIRES(...) TARVEX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARVEX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVEX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVEX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVEX_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TARVEX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARVEX_TSA(no_thread_safety_analysis)

namespace tarvex::platform {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex m_;
};

// For the few locks that a thread really takes again while holding them.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Same, with a time-limited request.
class CAPABILITY("mutex") RecursiveTimedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> d) TRY_ACQUIRE(true) {
    return m_.try_lock_for(d);
  }

 private:
  std::recursive_timed_mutex m_;
};

// Marks a lock that its holder already took (through a TRY_ACQUIRE
// function, say) so that the scope releases it.
struct AdoptLock {};

// Holds a mutex for the life of the scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  MutexLock(M& m, AdoptLock) REQUIRES(m) : m_(m) {}
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& m_;
};

// A scope that holds a Mutex and may wait on a condition variable with it.
// The predicates of the waits read guarded state: they are lambdas marked
// REQUIRES(the mutex).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }

  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, pred);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv.wait_for(lock_, d, pred);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> t,
                  Pred pred) {
    return cv.wait_until(lock_, t, pred);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarvex::platform
