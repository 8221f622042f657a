// Every live client connection: its thread id and its record.
#pragma once

#include <cstdint>
#include <list>

#include "daemon/platform/locks.h"
#include "daemon/session/client_record.h"

namespace tarvex {

struct ClientList {
  // Recursive: the accepting thread holds it across client_list_add and the
  // client's start line, and takes the entry out again when the client
  // cannot be served.
  platform::RecursiveMutex mutex;
  std::list<ClientListEntry> entries GUARDED_BY(mutex);  // newest first
};

// The SOCKS service's list (its mutex is client_list_mutex).
ClientList& socks_client_list();

// Number of clients registered in all lists together.
int32_t registered_client_count();
void reset_client_count();

// 0 = entered; 1 = refused ("Too many clients\n") or failed.
[[nodiscard]] int client_list_add(ClientRecord* record, int32_t thread_id, ClientList& list);
// The same without the refusal's line, for a caller that decides itself
// whether a refusal is logged (a flood of them is summed up).
enum class AddResult { kEntered, kFull, kFailed };
[[nodiscard]] AddResult client_list_enter(ClientRecord* record, int32_t thread_id,
                                          ClientList& list);
// 0 = removed or the list was empty; 1 = not found.
int client_list_remove(ClientRecord* record, ClientList& list);
// Cancels every client's sockets and removes every entry.
void client_list_clear(ClientList& list);
// Called by every client that was entered in a list, once its end is done.
void client_finished();
// Waits until every client entered in a list has finished, at most
// timeout_ms; false when some had not.
bool wait_for_unfinished_clients(int timeout_ms);
// Cancels the record's open sockets; the entry stays.
void cancel_client(const ClientListEntry& entry);
// Cancels the client of list whose thread has id, under the list's lock;
// false when none has it.
bool cancel_client_with_id(ClientList& list, int32_t id);

}  // namespace tarvex
