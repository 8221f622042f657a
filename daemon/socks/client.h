// The SOCKS client thread and its set-up.
#pragma once

#include <memory>

#include "daemon/session/client_record.h"

namespace tarvex {

// Body of a SOCKS client thread: set-up, relay, leaving the list, end.
void client_thread(std::unique_ptr<ClientRecord> record);
// 0 when the request was carried out and the relay is to start.
int client_setup(ClientRecord& client);

}  // namespace tarvex
