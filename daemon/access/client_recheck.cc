// The re-read check of running SOCKS clients against the new User entries.
#include "daemon/access/client_recheck.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/sha256.h"
#include "daemon/access/host_match.h"
#include "daemon/access/rules.h"
#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_registry.h"

namespace tarvex {

namespace {

// Whether entry has a login of that name and, when a digest is given (the
// one a client's password matched), of that digest.
bool has_login(const UserEntry& entry, const std::optional<std::string>& name,
               const std::optional<Digest33>& digest = std::nullopt) {
  if (!name) return false;
  constexpr size_t kBytes = std::tuple_size_v<Sha256Digest>;  // the decoder's spare byte aside
  return std::any_of(entry.logins.begin(), entry.logins.end(), [&](const Credential& c) {
    if (c.user != *name) return false;
    return !digest ||
           (c.digest && std::equal(digest->begin(), digest->begin() + kBytes, c.digest->begin()));
  });
}

}  // namespace

int client_changed(const UserEntry& entry, const ClientRecord& record) {
  if (denies_version(entry.denyproto, record.state.kind)) return 1;
  const std::shared_ptr<const UserEntry>& current = record.user_entry_locked();
  uint8_t method = entry.auth;
  if (entry.dynauth) {
    if (!current || !current->dynauth) return 1;
    // The function takes an IPv4 address only.
    if (!record.client_addr.as_ipv4() || entry.dynauth(record.client_addr.as_ipv4(), &method) != 0)
      return 1;
  }
  if (method != record.state.auth_method) return 1;
  if (method == 2 && (!current || !(current->extpasswordauth == entry.extpasswordauth))) return 1;
  if (!(entry.handler == record.state.handler)) return 1;
  const SocksServer* next = nullptr;
  if (check_request(record, entry, record.state.dest_addr, &next) != 0) return 1;
  if (!same_next_server(record.state.next_server.get(), next)) return 1;
  if (method == 2 && entry.extpasswordauth && !has_login(entry, record.state.user_name)) return 1;
  // A login removed or given another password is not kept either. A client
  // still in its login exchange is checked against the new entry there.
  if (method == 2 && !entry.extpasswordauth && record.state.logged_in &&
      !has_login(entry, record.state.user_name, record.state.login_digest))
    return 1;
  return 0;
}

namespace {

// Whether the client's entry is one of gen's: taken after gen was published,
// by a lookup that already used it.
bool entry_of(const std::shared_ptr<const UserEntry>& entry,
              const std::shared_ptr<const Generation>& gen) {
  return !entry.owner_before(gen) && !gen.owner_before(entry);
}

// A client address's new entry (or none), by address.
using FreshEntries = std::map<platform::Endpoint, const UserEntry*, platform::AddressLess>;

// The addresses of clients still to be checked whose new entry is not yet
// known.
std::vector<platform::Endpoint> unlooked_addresses(const ClientList& list,
                                                   const std::shared_ptr<const Generation>& gen,
                                                   const FreshEntries& fresh_for)
    REQUIRES(list.mutex) {
  std::vector<platform::Endpoint> out;
  for (const ClientListEntry& e : list.entries) {
    std::shared_ptr<const UserEntry> entry = e.record->get_user_entry();
    platform::Endpoint addr = e.record->client_addr;
    addr.set_port_net(0);
    if (!entry || entry_of(entry, gen) || fresh_for.contains(addr)) continue;
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

void check_clients(ClientList& list, const std::shared_ptr<const Generation>& gen,
                   const FreshEntries& fresh_for) REQUIRES(list.mutex) {
  for (const ClientListEntry& e : list.entries) {
    ClientRecord& record = *e.record;
    // A client without an entry has not come to its lookup, which already
    // uses the new generation, as one with an entry of it did. Once set, the
    // entry never goes back to none.
    std::shared_ptr<const UserEntry> entry = record.get_user_entry();
    if (!entry || entry_of(entry, gen)) continue;
    platform::Endpoint addr = record.client_addr;
    addr.set_port_net(0);
    const UserEntry* fresh = fresh_for.at(addr);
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
}

}  // namespace

int recheck_clients() {
  std::shared_ptr<const Generation> gen = current_generation();
  ClientList& list = socks_client_list();
  // Finding a client's new entry may wait on name lookups; accepts and the
  // ends of clients need the list mutex, so it is never held across one.
  // The addresses are taken under it, looked up without it, and the check
  // runs under it once no client left to check lacks its answer.
  FreshEntries fresh_for;
  for (;;) {
    std::vector<platform::Endpoint> unlooked;
    {
      platform::MutexLock list_lock(list.mutex);
      unlooked = unlooked_addresses(list, gen, fresh_for);
      if (unlooked.empty()) {
        check_clients(list, gen, fresh_for);
        return 0;
      }
    }
    for (const platform::Endpoint& addr : unlooked)
      fresh_for[addr] = select_user_entry_for(addr, gen->users);
  }
}

}  // namespace tarvex
