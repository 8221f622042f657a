// Log lines about a client, headed by its address.
#pragma once

namespace tarvex {

struct ClientRecord;

// A log line about a client, headed by its address; a null client gives a
// server line.
void log_message(int level, const ClientRecord* client, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace tarvex
