// Name lookups for host patterns, each bounded in time so that a slow
// resolver cannot hold a client (or the re-read that checks it) for long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::platform {

// Longest wait for one reverse or forward lookup.
constexpr int kNameLookupLimitMs = 5000;

// The official name and the aliases of addr_net's reverse entry; false when
// the lookup fails or takes longer than the limit.
bool reverse_names(uint32_t addr_net, std::vector<std::string>* names);
// Whether name's forward lookup, within the limit, lists addr_net.
bool name_leads_to(const std::string& name, uint32_t addr_net);

}  // namespace tarvex::platform
