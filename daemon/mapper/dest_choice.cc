/*
 * Picks a destination group in up to two passes over the entry's groups, and lays out a group's
 * hosts as a ring to try. The results point into the configuration passed in, so they must not
 * outlive it. The order depends on the group's cursor, which is read here and stored by
 * connect_mapper_dest after a success.
 */
#include "daemon/mapper/dest_choice.h"

#include <algorithm>

namespace tarvex {

namespace {

constexpr uint8_t kPasswordMethod = 2;

bool names_login(const DestGroup& group, const std::string& user) {
  return std::any_of(group.on_logins.begin(), group.on_logins.end(),
                     [&](const Credential* c) { return c && c->user == user; });
}

}  // namespace

const DestGroup* choose_dest_group(const MapperEntry& entry, uint8_t auth_method,
                                   const std::string* user_name,
                                   const platform::Endpoint& client_addr, AddressTest admits) {
  if (auth_method == kPasswordMethod && entry.is_tcp) {
    if (!user_name) return nullptr;
    // User names are compared exactly, as the password check compares them:
    // folding case would route one login to another login's group.
    for (const DestGroup& g : entry.dest_groups) {
      if (names_login(g, *user_name) && admits(client_addr, g.on_ranges, g.on_names) == 0)
        return &g;
    }
  }
  // Groups with logins are skipped here, so a user name that matched none cannot fall into another
  // login's group.
  for (const DestGroup& g : entry.dest_groups) {
    if (g.on_logins.empty() && admits(client_addr, g.on_ranges, g.on_names) == 0) return &g;
  }
  return nullptr;
}

std::vector<const DestHost*> dest_try_order(const DestGroup& group) {
  std::vector<const DestHost*> ring;
  ring.reserve(group.dests.size());
  for (const DestHost& h : group.dests) ring.push_back(&h);
  if (ring.empty() || group.round_mode == kRoundNone) return ring;
  const DestHost* cursor = group.cursor.load(std::memory_order_relaxed);
  auto at = std::find(ring.begin(), ring.end(), cursor);
  // No host connected yet: every mode starts from the first.
  if (at == ring.end()) return ring;
  // With hosts A, B, C and the cursor at B, kRoundNext gives C, A, B; with it at C, the step
  // reaches the end and wraps to A.
  if (group.round_mode == kRoundNext && ++at == ring.end()) at = ring.begin();
  std::rotate(ring.begin(), at, ring.end());
  return ring;
}

bool group_of(const MapperEntry& entry, const void* group) {
  // Only addresses are compared, so a stray pointer is never dereferenced.
  return std::any_of(entry.dest_groups.begin(), entry.dest_groups.end(),
                     [&](const DestGroup& g) { return &g == group; });
}

}  // namespace tarvex
