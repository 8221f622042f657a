// The SOCKS client thread and its set-up.
#pragma once

#include <memory>

#include "daemon/socks/client_record.h"

namespace tarvex {

// Body of a SOCKS client thread: set-up, relay, leaving the list, end.
void client_thread(std::unique_ptr<ClientRecord> record);
// 0 when the request was carried out and the relay is to start.
int client_setup(ClientRecord& client);
// Closes the client socket of a record that never entered a list and frees
// it, without a user log line.
void release_unregistered_client(std::unique_ptr<ClientRecord> record);

}  // namespace tarvex
