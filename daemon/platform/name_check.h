// Name lookups for host patterns, each bounded in time so that a slow
// resolver cannot hold a client (or the re-read that checks it) for long.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/platform/endpoint.h"

namespace tarvex::platform {

// Longest wait for one reverse or forward lookup.
constexpr int kNameLookupLimitMs = 5000;
// Most lookups running at once. Each runs on a thread of its own, which a
// resolver that never answers keeps for ever; at the cap a lookup waits for
// one to end, within its own time limit, and fails (kNoSlot) when none does.
constexpr int kNameLookupsInFlight = 64;

enum class Lookup {
  kAnswered,
  kFailed,  // no answer, a negative one, or none within the limit
  kNoSlot,  // not made: kNameLookupsInFlight were running the whole time
};

// The official name and the aliases of addr's reverse entry.
[[nodiscard]] Lookup reverse_names(const Endpoint& addr, std::vector<std::string>* names);
// kAnswered when name's forward lookup (of addr's family) lists addr.
[[nodiscard]] Lookup name_leads_to(const std::string& name, const Endpoint& addr);

// The machinery of both: runs lookup (which fills names and says whether it
// found them) on a thread of its own under the cap, waiting at most limit_ms
// in all.
[[nodiscard]] Lookup bounded_lookup(std::function<bool(std::vector<std::string>*)> lookup,
                                    std::vector<std::string>* names, int limit_ms);
// Lookups whose threads are running, answered or not.
int name_lookups_in_flight();

}  // namespace tarvex::platform
