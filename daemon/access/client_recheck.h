// The re-read check of running SOCKS clients against the new User entries.
#pragma once

#include "daemon/session/client_record.h"

namespace tarvex {

struct UserEntry;

// Re-checks every SOCKS client against the running generation; 0 or 1.
[[nodiscard]] int recheck_clients();
// 1 when the client no longer fits the new User entry.
int client_changed(const UserEntry& entry, const ClientRecord& record) REQUIRES(record.state_mutex);

}  // namespace tarvex
