// The lists of live clients and the one count that maxusers limits.
#include "daemon/session/client_registry.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"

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
bool lock_list(ClientList& list, std::unique_lock<std::recursive_mutex>* lock,
               const ClientRecord* record, const char* format) {
  try {
    *lock = std::unique_lock(list.mutex);
    return true;
  } catch (const std::system_error& e) {
    log_message(kLogProcess, record, format, e.code().value());
    return false;
  }
}

void cancel_sockets(const ClientRecord& record) {
  for (const std::atomic<int>* s :
       {&record.client_socket, &record.remote_socket, &record.udp_socket}) {
    int fd = s->load();
    if (fd >= 0) platform::so_cancel(fd);
  }
}

}  // namespace

ClientList& socks_client_list() {
  static ClientList list;
  return list;
}

int32_t registered_client_count() { return g_client_count.load(); }
void reset_client_count() { g_client_count.store(0); }

int client_list_add(ClientRecord* record, int32_t thread_id, ClientList& list) {
  std::unique_lock<std::recursive_mutex> lock;
  if (!lock_list(list, &lock, record, "DosRequestMutexSem in addlist failed with %d\n")) return 1;
  if (!try_increment_count(current_generation()->globals.maxusers)) {
    log_message(kLogProcess, record, "Too many clients\n");
    return 1;
  }
  list.entries.push_front(ClientListEntry{thread_id, record});
  g_unfinished.fetch_add(1);
  return 0;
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
  std::unique_lock<std::recursive_mutex> lock;
  if (!lock_list(list, &lock, record, "DosRequestMutexSem in removelist failed with %d\n")) {
    return 1;
  }
  // An empty list: the clean-up has already taken the entry away.
  if (list.entries.empty()) return 0;
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    if (it->record == record) {
      list.entries.erase(it);
      decrement_count();
      return 0;
    }
  }
  log_message(kLogProcess, record, "Can't find client in clients list\n");
  return 1;
}

void client_list_clear(ClientList& list) {
  std::unique_lock<std::recursive_mutex> lock;
  if (!lock_list(list, &lock, nullptr, "DosRequestMutexSem in clearlist failed with %d\n")) return;
  while (!list.entries.empty()) {
    cancel_sockets(*list.entries.front().record);
    list.entries.pop_front();
    decrement_count();
  }
}

void cancel_client(const ClientListEntry& entry) {
  if (entry.record) cancel_sockets(*entry.record);
}

}  // namespace tarvex
