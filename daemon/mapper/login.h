// A TCP mapper client's way to its destination group: the login exchange
// when its method asks for one, then the group choice. Nothing here but the
// client's own socket is touched, so the whole of it can be played against
// a socket pair.
#pragma once

#include <chrono>

namespace tarvex {

struct ClientRecord;

// The method from the entry's dynamic auth function or the entry itself,
// the exchange for it (version 1, then the method negotiation and the
// password check against the mapper's own logins, all by deadline), then
// select_dest_group. The record has its mapper_entry, client_socket and
// buffer. 0 with mapper_target set and what the client sent behind its
// login kept for the relay; 1 when the client is to be closed.
int mapper_login(ClientRecord& client, std::chrono::steady_clock::time_point deadline);

}  // namespace tarvex
