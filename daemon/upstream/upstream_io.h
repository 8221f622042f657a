// Small pieces shared by the upstream steps.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "daemon/session/client_record.h"
#include "daemon/session/wire_reader.h"

namespace tarvex {

struct ClientRecord;
struct SocksServer;

// Sends len bytes of the record's buffer on remote_socket; logs a failure.
// 0 or 1.
[[nodiscard]] int upstream_send(ClientRecord& client, size_t len);

// Receives one message of the next server into the start of the record's
// buffer and decodes it with decode; never a byte beyond the message, which
// belongs to the relay. Not done when the server sent too little in time.
template <typename Decode>
wire::Parse upstream_read(ClientRecord& client, Decode decode) {
  WireReader reader(client, client.remote_socket, WireReader::Mode::kExact);
  return reader.read(decode);
}

// Whether method is among the server's configured methods.
bool server_offers(const SocksServer& server, uint8_t method);

}  // namespace tarvex
