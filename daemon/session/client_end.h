// A client record's life as a whole, SOCKS or mapper: made with the running
// defaults, ended with its shutdown functions, user log line and sockets.
#pragma once

#include <ctime>
#include <memory>
#include <string>

namespace tarvex {

struct ClientRecord;

// A record with every field zero or none except the sockets (-1), the
// running Global timeout, fintimeout, keepalive and parkidle, start_time (now) and the
// built-in handler.
std::unique_ptr<ClientRecord> make_client_record();

// Ends a client: shutdown functions, user log line, sockets closed (not a UDP
// mapper's shared socket), record released.
void end_client(std::unique_ptr<ClientRecord> record);
// Closes the client socket of a record that never entered a list and frees
// it, without a user log line.
void release_unregistered_client(std::unique_ptr<ClientRecord> record);

// The user log line of a client that ends at now (for write_user_log and tests).
std::string user_log_line(const ClientRecord& client, time_t now);
// Writes the user log line of a finished client; 0 when written or when no
// user log is configured, 1 otherwise.
[[nodiscard]] int write_user_log(const ClientRecord& client);

}  // namespace tarvex
