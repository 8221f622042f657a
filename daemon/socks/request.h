// Reading, checking, carrying out and answering a SOCKS request.
#pragma once

namespace tarvex {

struct ClientRecord;

// count: bytes already in the record's buffer. 0 when the request was carried
// out and the relay is to start, 1 otherwise.
int socks5_request(ClientRecord& client, int count);
int socks4_request(ClientRecord& client, int count);

}  // namespace tarvex
