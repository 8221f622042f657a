// Host patterns and address lists.
#include "daemon/access/host_match.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "daemon/config/values.h"
#include "daemon/log/log.h"
#include "daemon/platform/name_check.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

bool same_char(char p, char n) {
  return p == '?' ||
         std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(n));
}

bool fits_at(std::string_view piece, std::string_view name, size_t at) {
  if (name.size() - at < piece.size()) return false;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (!same_char(piece[i], name[at + i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_pieces(std::string_view pattern) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) star = pattern.size();
    if (star > start) pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  return pieces;
}

}  // namespace

int match_host_pattern(std::string_view pattern, std::string_view name) {
  std::vector<std::string_view> pieces = split_pieces(pattern);
  bool anchored = pattern.empty() || pattern.front() != '*';
  size_t cursor = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // Leading "?" characters each take one character at the cursor; a piece
    // of "?" only takes that many characters or fails.
    while (!piece.empty() && piece.front() == '?') {
      if (cursor >= name.size()) return 1;
      ++cursor;
      piece.remove_prefix(1);
    }
    if (piece.empty()) continue;
    if (i == 0 && anchored) {
      if (!fits_at(piece, name, cursor)) return 1;
    } else {
      while (cursor < name.size() && !fits_at(piece, name, cursor)) ++cursor;
      if (cursor >= name.size()) return 1;
    }
    cursor += piece.size();
  }
  return 0;
}

int match_address_lists(const platform::Endpoint& addr, const std::list<AddressRange>& ranges,
                        const std::list<HostPattern>& names) {
  for (const AddressRange& r : ranges) {
    if (range_covers(r, addr)) return 0;
  }
  if (names.empty()) return 1;
  char dotted[platform::kAddressTextSize];
  platform::address_text(addr, dotted);
  std::vector<std::string> candidates;
  platform::Lookup found = platform::reverse_names(addr, &candidates);
  if (found == platform::Lookup::kNoSlot) {
    // A resolver that hangs: the address matches no pattern until it answers.
    log_message(kLogEvent, nullptr,
                "Cant get hostname of %s: %d name lookups are waiting for the resolver\n", dotted,
                platform::kNameLookupsInFlight);
    return 1;
  }
  if (found != platform::Lookup::kAnswered) {
    log_message(kLogEvent, nullptr, "Cant get hostname of %s\n", dotted);
    return 1;
  }
  // A name counts only when its own lookup leads back to the address: the
  // reverse entry is chosen by whoever owns the address.
  std::vector<int> confirmed(candidates.size(), -1);
  for (const HostPattern& p : names) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      log_message(kLogStep, nullptr, "Comparing '%s' '%s'\n", p.pattern.c_str(),
                  candidates[i].c_str());
      if (match_host_pattern(p.pattern, candidates[i]) != 0) continue;
      if (confirmed[i] < 0) {
        confirmed[i] =
            platform::name_leads_to(candidates[i], addr) == platform::Lookup::kAnswered ? 1 : 0;
      }
      if (confirmed[i] == 1) return 0;
      log_message(kLogEvent, nullptr, "Name %s of %s does not lead back to it\n",
                  candidates[i].c_str(), dotted);
    }
  }
  return 1;
}

const UserEntry* select_user_entry_for(const platform::Endpoint& addr,
                                       const std::list<UserEntry>& users) {
  for (const UserEntry& u : users) {
    if (u.ip_ranges.empty()) continue;
    if (match_address_lists(addr, u.ip_ranges, u.ip_names) == 0) return &u;
  }
  return nullptr;
}

const UserEntry* select_user_entry(const ClientRecord& client, const std::list<UserEntry>& users) {
  return select_user_entry_for(client.client_addr, users);
}

}  // namespace tarvex
