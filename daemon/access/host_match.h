// Host patterns and address lists, and which User entry a client belongs to.
#pragma once

#include <cstdint>
#include <list>
#include <string_view>

#include "daemon/config/model.h"
#include "daemon/platform/endpoint.h"

namespace tarvex {

struct ClientRecord;

// 0 when addr matches a range or (through its reverse lookup) a pattern.
[[nodiscard]] int match_address_lists(const platform::Endpoint& addr,
                                      const std::list<AddressRange>& ranges,
                                      const std::list<HostPattern>& names);
// 0 when name matches pattern ("*" any run, "?" any one character, no case).
[[nodiscard]] int match_host_pattern(std::string_view pattern, std::string_view name);
// First user with at least one range whose lists match the client, or null.
[[nodiscard]] const UserEntry* select_user_entry(const ClientRecord& client,
                                                 const std::list<UserEntry>& users);
// The same for a client address; may wait on name lookups.
[[nodiscard]] const UserEntry* select_user_entry_for(const platform::Endpoint& addr,
                                                     const std::list<UserEntry>& users);

}  // namespace tarvex
