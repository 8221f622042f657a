// Reading, checking, carrying out and answering a SOCKS request.
//
// Made in request.cc (SOCKS5) and request_socks4.cc (SOCKS4 and 4a).
#pragma once

namespace tarvex {

struct ClientRecord;
class WireReader;

// reader: the client's connection, the version byte in hand. 0 when the
// request was carried out and the relay is to start, 1 otherwise. What the
// client sent behind its request is left in the record for the relay.
[[nodiscard]] int socks5_request(ClientRecord& client, WireReader& reader);
[[nodiscard]] int socks4_request(ClientRecord& client, WireReader& reader);

}  // namespace tarvex
