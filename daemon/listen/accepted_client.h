// What the SOCKS listener and the TCP mappers do alike with the connections
// their accepting threads take: floods of refused clients summed up, and an
// entered client served on the thread that accepted it.
#pragma once

#include <atomic>
#include <memory>

#include "daemon/listen/acceptors.h"
#include "daemon/listen/refusal_log.h"
#include "daemon/platform/locks.h"
#include "daemon/session/client_record.h"
#include "daemon/session/client_registry.h"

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

// Enters a client that one of set's threads accepted in list, as one step
// under the list's lock, with its start line ("Starting new <what> (N of M
// max) at A:P"); the client is then served by that thread, so that it can
// never leave the list before it was entered. Over maxusers it is refused
// with the start line and two more, as refusals lets them be written. With
// no spare accepting thread (no_spare) serving it would leave nobody
// accepting, so it is taken out again and released, as a client whose thread
// cannot be made (a shortage told once). Whether the calling thread serves
// it; when not, it was released.
bool register_accepted_client(Acceptors& set, std::unique_ptr<ClientRecord>& record,
                              ClientList& list, SharedRefusals& refusals, const char* what,
                              bool no_spare);

}  // namespace tarvex
