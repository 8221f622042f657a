// The threads that accept a listening socket's connections and serve them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>

#include "daemon/listen/shortage.h"
#include "daemon/platform/endpoint.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/thread.h"

namespace tarvex {

// Every thread that waits for a connection waits in accept on the listening
// socket itself. The kernel wakes one of them for each connection, and that
// thread serves the client: nothing is handed from one thread to another, so
// a client costs no wake-up of a second thread, and a thread that has ended a
// client takes the next queued connection without sleeping at all. When the
// last waiting thread takes a connection it first starts another, so that
// one always waits while it serves. The waiting threads keep the rule of
// every waiting set (platform/thread.h): a thread that comes back from its
// client to find as many waiting as the rule keeps ends at once, and one
// that has waited its idle life with others waiting beside it ends, so a
// burst of clients leaves no crowd of idle threads behind.
//
// The listener's own thread owns the socket: run() returns only when
// accepting has ended and no thread is left inside accept, and the socket is
// closed after that. Threads still serving a client come back to find the
// set ended and leave without touching the socket.
class Acceptors : public std::enable_shared_from_this<Acceptors> {
 public:
  // Serves the client of a connection on the thread that accepted it (or
  // refuses it) and returns when the client has ended. no_spare: no other
  // thread could be started to accept meanwhile, so the client is to be
  // refused as one whose thread cannot be made.
  using Serve =
      std::function<void(Acceptors& set, int fd, const platform::Endpoint& peer, bool no_spare)>;
  // Writes what has come due (held-back refusals) and gives the
  // milliseconds until it is to be called again, or -1.
  using Tick = std::function<int()>;

  // failure_format: the line of a failed accept, with the error's text.
  Acceptors(int listener, const char* failure_format, Serve serve);

  // Starts the first waiting thread; false when it cannot be made (run()
  // tries again, once a second).
  bool start();
  // Run by the listener's thread until accepting has ended, because the
  // socket was cancelled or failed for good, and no thread is inside accept.
  // true when a failed accept has been logged; a cancel is not, the caller
  // logs it as its own accept's failure. It also writes, when they come
  // due, the lines of the descriptor shortage of the listener and of the
  // clients its threads serve.
  bool run(const Tick& tick);
  // Has run() call its tick again soon (a refusal was held back).
  void poke();

  // Threads that cannot be made come in episodes, each reported once. For
  // serve: a client refused with no_spare counts a failure, and true means
  // it is the first of an episode, which the caller reports ("Failed to
  // create thread"); the accepting thread waits a little longer after each
  // before it accepts again.
  bool thread_failed();
  // For serve: a client is served; the failures of the episode of thread
  // shortage that this ends, which the caller reports (0: none).
  int threads_back();

 private:
  // The body of a waiting thread, which was counted when it was started.
  void loop();
  // Counts the calling thread as waiting again; false when it is to end.
  bool enter();
  // The calling thread has left accept for good.
  void leave();
  // A connection was taken: whether a spare must be started.
  bool took_connection();
  // Starts a thread that waits, counted as waiting at once.
  bool start_waiting_thread();
  // After a failed accept: whether the thread accepts again; when not, it
  // has left accept for good.
  bool failed_accept();
  // After a wait without a connection: whether the thread waits on (it is
  // the only one waiting).
  bool waits_on();
  // Marks accepting as ended; true for the first to do so.
  bool end(bool logged);
  bool started();
  // A failure for want of descriptors or memory: told once for an episode,
  // whichever thread meets it, and waited out a little longer each time by
  // the one thread that then still waits; false when this one is not it
  // and has gone.
  bool pause_for_resources();
  void pause_after_thread_failure();

  const int listener_;
  const char* const failure_format_;
  const Serve serve_;
  const bool limited_;  // the listener's accept waits are limited
  platform::Mutex mutex_;
  std::condition_variable changed_;  // wakes run()
  // Threads in accept, or about to be. A thread counts itself before it
  // looks at ended_ (which only a counted thread sets), so that once ended_
  // is set and the count is 0 no thread can enter accept any more.
  platform::IdleThreads waiting_;
  std::atomic<bool> ended_{false};
  bool failure_logged_ GUARDED_BY(mutex_) = false;
  bool poked_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;  // a first thread was made
  Shortage threads_ GUARDED_BY(mutex_);
  // Whether an episode is on, read without the lock by every client served.
  std::atomic<bool> threads_short_{false};
  // Descriptors that accepts and the clients served here cannot have.
  DescriptorShortage descriptors_;
};

}  // namespace tarvex
