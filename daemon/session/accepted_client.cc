// See accepted_client.h.
#include "daemon/session/accepted_client.h"

#include "daemon/log/log.h"

namespace tarvex {

bool SharedRefusals::shown(Acceptors& set) {
  if (log_.refused(RefusalLog::Clock::now())) return true;
  if (!held_.exchange(true)) set.poke();
  return false;
}

int SharedRefusals::summary(bool flush) {
  platform::MutexLock lock(mutex);
  log_refusal_summary(log_, flush);
  const int due = log_.ms_until_summary(RefusalLog::Clock::now());
  held_.store(due >= 0);
  return due;
}

bool serve_entered_client(Acceptors& set, std::unique_ptr<ClientRecord>& record, ClientList& list,
                          bool no_spare) {
  ClientRecord* raw = record.get();
  if (no_spare) {
    if (set.thread_failed()) log_message(kLogProcess, raw, "Failed to create thread\n");
    client_list_remove(raw, list);
    release_unregistered_client(std::move(record));
    client_finished();  // it was entered, and the clean-up waits for every entered client
    return false;
  }
  if (int n = set.threads_back())
    log_message(kLogEvent, raw, "Creating client threads again after %d failed\n", n);
  return true;
}

}  // namespace tarvex
