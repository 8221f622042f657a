// What the SOCKS listener and the TCP mappers do alike with the connections
// their accepting threads take: floods of refused clients summed up, and an
// entered client served on the thread that accepted it.
#pragma once

#include <atomic>
#include <memory>

#include "daemon/platform/locks.h"
#include "daemon/session/acceptors.h"
#include "daemon/session/client_record.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/refusal_log.h"

namespace tarvex {

// The refusals of one listening socket, shared by its accepting threads: the
// first few of a second are logged in full, the rest summed up in one line by
// the listener's own thread (the tick of Acceptors::run).
class SharedRefusals {
 public:
  // Held while the lines of one refusal are written, so that they stay
  // together.
  platform::Mutex mutex;

  // A client was refused: whether its lines are written. When they are not,
  // set's own thread is woken to write the summary once it is due.
  bool shown(Acceptors& set) REQUIRES(mutex);
  // Writes the summary once it is due (flush: at once); the milliseconds
  // until the next one is due, or -1.
  int summary(bool flush = false);
  // After every accept: a summary that has come due is written.
  void summary_if_held() {
    if (held_.load()) summary();
  }

 private:
  RefusalLog log_ GUARDED_BY(mutex);
  // Whether a summary is to come, read without the lock.
  std::atomic<bool> held_{false};
};

// A client just entered in list, on the thread that accepted it: whether
// that thread serves it. With no spare accepting thread (no_spare) serving it
// would leave nobody accepting, so it is taken out of list and released, as
// a client whose thread cannot be made (a shortage told once); otherwise the
// end of such a shortage is told.
bool serve_entered_client(Acceptors& set, std::unique_ptr<ClientRecord>& record, ClientList& list,
                          bool no_spare);

}  // namespace tarvex
