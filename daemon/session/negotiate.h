// SOCKS5 method negotiation and the user name and password check.
#pragma once

#include <cstdint>

namespace tarvex {

struct ClientRecord;

// count: bytes of the greeting already in the record's buffer. 0 when the
// client is authenticated (or needs nothing), 1 when it is to be closed.
int socks5_negotiate(ClientRecord& client, int count);
// 0 accepted, 1 refused or failed.
int password_subnegotiation(ClientRecord& client);

}  // namespace tarvex
