// The lists of live clients and the one count that maxusers limits.
#include "daemon/session/client_registry.h"

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"

namespace tarvex {

namespace {

// Clients in all lists together. The lists have mutexes of their own, so the
// limit test and the increment are one compare-and-swap.
std::atomic<int32_t> g_client_count{0};
// Clients entered in a list whose end (user log line included) is still to
// come; unlike the count, a clearing of the lists leaves it as it is.
std::atomic<int32_t> g_unfinished{0};

// Takes one from the count unless it is already 0.
void decrement_count() {
  int32_t cur = g_client_count.load();
  while (cur > 0 && !g_client_count.compare_exchange_weak(cur, cur - 1)) {
  }
}

// Adds one unless limit (when positive) is reached; false when refused.
bool try_increment_count(int32_t limit) {
  int32_t cur = g_client_count.load();
  do {
    if (limit > 0 && cur >= limit) return false;
  } while (!g_client_count.compare_exchange_weak(cur, cur + 1));
  return true;
}

// Locks the list's mutex; logs the failure with its code when it cannot.
bool lock_list(ClientList& list, const ClientRecord* record, const char* format)
    TRY_ACQUIRE(true, list.mutex) {
  try {
    list.mutex.lock();
    return true;
  } catch (const std::system_error& e) {
    log_message(kLogProcess, record, format, e.code().value());
    return false;
  }
}

using ListLock = platform::MutexLock<platform::RecursiveMutex>;

}  // namespace

ClientList& socks_client_list() {
  static ClientList list;
  return list;
}

int32_t registered_client_count() { return g_client_count.load(); }
void reset_client_count() { g_client_count.store(0); }

AddResult client_list_enter(ClientRecord* record, int32_t thread_id, ClientList& list) {
  // The entry is made before the lock and only linked in under it, so that
  // every other accepting thread waits as little as possible; without memory
  // for it the client cannot be registered.
  std::list<ClientListEntry> entry;
  try {
    entry.push_back(ClientListEntry{thread_id, record});
  } catch (const std::bad_alloc&) {
    return AddResult::kFailed;
  }
  const int32_t limit = current_generation()->globals.maxusers;
  if (!lock_list(list, record, "DosRequestMutexSem in addlist failed with %d\n"))
    return AddResult::kFailed;
  ListLock lock(list.mutex, platform::AdoptLock{});
  if (!try_increment_count(limit)) return AddResult::kFull;
  list.entries.splice(list.entries.begin(), entry);
  record->list_entry = list.entries.begin();
  record->listed = true;
  g_unfinished.fetch_add(1);
  return AddResult::kEntered;
}

int client_list_add(ClientRecord* record, int32_t thread_id, ClientList& list) {
  AddResult r = client_list_enter(record, thread_id, list);
  if (r == AddResult::kFull) log_message(kLogProcess, record, "Too many clients\n");
  return r == AddResult::kEntered ? 0 : 1;
}

void client_finished() { g_unfinished.fetch_sub(1); }

bool wait_for_unfinished_clients(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (g_unfinished.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int client_list_remove(ClientRecord* record, ClientList& list) {
  std::list<ClientListEntry> gone;  // freed after the lock
  if (!lock_list(list, record, "DosRequestMutexSem in removelist failed with %d\n")) return 1;
  ListLock lock(list.mutex, platform::AdoptLock{});
  // An empty list: the clean-up has already taken the entry away.
  if (list.entries.empty()) return 0;
  if (record->listed) {
    gone.splice(gone.begin(), list.entries, record->list_entry);
    record->listed = false;
    decrement_count();
    return 0;
  }
  log_message(kLogProcess, record, "Can't find client in clients list\n");
  return 1;
}

void client_list_clear(ClientList& list) {
  if (!lock_list(list, nullptr, "DosRequestMutexSem in clearlist failed with %d\n")) return;
  ListLock lock(list.mutex, platform::AdoptLock{});
  while (!list.entries.empty()) {
    ClientRecord* record = list.entries.front().record;
    record->cancel_sockets();
    record->listed = false;
    list.entries.pop_front();
    decrement_count();
  }
}

void cancel_client(const ClientListEntry& entry) {
  if (entry.record) entry.record->cancel_sockets();
}

bool cancel_client_with_id(ClientList& list, int32_t id) {
  ListLock lock(list.mutex);
  for (const ClientListEntry& e : list.entries) {
    if (e.thread_id == id) {
      cancel_client(e);
      return true;
    }
  }
  return false;
}

}  // namespace tarvex
