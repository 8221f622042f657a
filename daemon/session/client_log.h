// Log lines about a client, headed by its address.
#pragma once

#include <netinet/in.h>

#include "daemon/platform/endpoint.h"

namespace tarvex {

struct ClientRecord;

// A log line about a client, headed by its address; a null client gives a
// server line.
void log_message(int level, const ClientRecord* client, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The client's address as an extension function takes it (IPv4). For an
// IPv6 client null, with a line that says the function is not called: no
// function is given an address cut to fit.
const sockaddr_in* ext_client_address(const ClientRecord& client, const char* function);
// Whether the client's handler and coders, when a module gives them, can be
// given its address and dest: not when either is IPv6 (then logged).
bool ext_functions_fit(const ClientRecord& client, const platform::Endpoint& dest);

}  // namespace tarvex
