// The re-read check of running SOCKS clients against the new User entries.
#include <algorithm>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/rules.h"

namespace tarvex {

namespace {

bool same_server(const SocksServer* a, const SocksServer* b) {
  if (!a || !b) return a == b;
  return a->server_addr.sin_addr.s_addr == b->server_addr.sin_addr.s_addr &&
         a->server_addr.sin_port == b->server_addr.sin_port;
}

bool has_login(const UserEntry& entry, const std::optional<std::string>& name) {
  if (!name) return false;
  return std::any_of(entry.logins.begin(), entry.logins.end(),
                     [&](const Credential& c) { return c.user == *name; });
}

}  // namespace

int client_changed(const UserEntry& entry, const ClientRecord& record) {
  if (entry.denyproto != 0 && record.kind == entry.denyproto) return 1;
  const std::shared_ptr<const UserEntry>& current = record.user_entry_locked();
  uint8_t method = entry.auth;
  if (entry.dynauth) {
    if (!current || !current->dynauth) return 1;
    if (entry.dynauth(&record.client_addr, &method) != 0) return 1;
  }
  if (method != record.auth_method) return 1;
  if (method == 2 && (!current || !(current->extpasswordauth == entry.extpasswordauth))) return 1;
  if (!(entry.handler == record.handler)) return 1;
  const SocksServer* next = nullptr;
  if (check_request(record, entry, record.dest_addr, &next) != 0) return 1;
  if (!same_server(record.next_server.get(), next)) return 1;
  if (method == 2 && entry.extpasswordauth && !has_login(entry, record.user_name)) return 1;
  return 0;
}

int recheck_clients() {
  std::shared_ptr<const Generation> gen = current_generation();
  ClientList& list = socks_client_list();
  platform::MutexLock list_lock(list.mutex);
  for (const ClientListEntry& e : list.entries) {
    ClientRecord& record = *e.record;
    // A client without an entry has not come to its lookup, which already
    // uses the new generation. Once set, the entry never goes back to none.
    if (!record.get_user_entry()) continue;
    // The lookup reads only client_addr, fixed since the accept; it may wait
    // on a name lookup, so the record lock is not held across it.
    const UserEntry* fresh = select_user_entry(record, gen->users);
    // The record lock keeps the client thread from reading or writing the
    // checked fields, and its user_entry, while they are compared and replaced.
    platform::MutexLock record_lock(record.state_mutex);
    if (!fresh || client_changed(*fresh, record) != 0) {
      log_message(kLogProcess, &record,
                  "Client changed on config rereading. Lets send zob to hell\n");
      cancel_client(e);
      continue;
    }
    record.set_user_entry_locked(pin(gen, fresh));
  }
  return 0;
}

}  // namespace tarvex
