// See accepted_client.h.
#include "daemon/listen/accepted_client.h"

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_log.h"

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

namespace {

// count_before: the clients registered before this one.
void log_start(const ClientRecord& client, const char* what, int32_t count_before) {
  char dotted[platform::kEndpointTextSize];
  log_message(kLogEvent, &client, "Starting new %s (%d of %d max) at %s:%d\n", what,
              count_before + 1, current_generation()->globals.maxusers,
              platform::host_text(client.client_addr, dotted),
              platform::port_of(client.client_addr));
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

}  // namespace

bool register_accepted_client(Acceptors& set, std::unique_ptr<ClientRecord>& record,
                              ClientList& list, SharedRefusals& refusals, const char* what,
                              bool no_spare) {
  platform::MutexLock lock(list.mutex);
  ClientRecord* raw = record.get();
  // The start line is written once the entry is made (nothing else is logged
  // in between), so that a refused client can go unlogged in a flood.
  const int32_t count_before = registered_client_count();
  const AddResult added = client_list_enter(raw, platform::renew_thread_id(), list);
  if (added == AddResult::kFull) {
    {
      platform::MutexLock refusal_lock(refusals.mutex);
      if (refusals.shown(set)) {
        log_start(*raw, what, count_before);
        log_message(kLogProcess, raw, "Too many clients\n");
        log_message(kLogProcess, raw, "Can't register client, so close it\n");
      }
    }
    release_unregistered_client(std::move(record));
    return false;
  }
  // Its arguments cost a lock and a formatting: only made when it is written.
  if (log_wanted(kLogEvent)) log_start(*raw, what, count_before);
  if (added != AddResult::kEntered) {
    log_message(kLogProcess, raw, "Can't register client, so close it\n");
    release_unregistered_client(std::move(record));
    return false;
  }
  return serve_entered_client(set, record, list, no_spare);
}

}  // namespace tarvex
