// SOCKS5 method negotiation and the user name and password check; the TCP
// mapper's login exchange is the same with version byte 1.
#pragma once

namespace tarvex {

struct ClientRecord;
class WireReader;

// reader: the client's connection, with at least the greeting's first byte
// in hand. 0 when the client is authenticated (or needs nothing), 1 when it
// is to be closed. Whatever the client sent behind its messages stays in the
// reader.
[[nodiscard]] int socks5_negotiate(ClientRecord& client, WireReader& reader);
// 0 accepted, 1 refused or failed.
[[nodiscard]] int password_subnegotiation(ClientRecord& client, WireReader& reader);

}  // namespace tarvex
