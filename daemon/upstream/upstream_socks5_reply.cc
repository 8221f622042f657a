// Reading one SOCKS5 reply of the next server.
#include <cstring>

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"

namespace tarvex {

namespace {

// Version, reply field, reserved, address type and the first address byte
// (a name's length): enough to know the whole length.
constexpr int kReplyHead = 5;

int reply_length(uint8_t type, uint8_t first_address_byte) {
  switch (type) {
    case 3:
      return 7 + first_address_byte;
    case 4:
      return 22;
    default:
      return 10;
  }
}

}  // namespace

uint8_t upstream_socks5_reply(ClientRecord& client, sockaddr_in* addr) {
  constexpr const char* kShort = "can't receive enouph data for response\n";
  log_message(3, &client, "Receiving Socks response\n");
  // A reply naming a host of one or two characters is shorter than 10 bytes,
  // and bytes after the reply belong to the relay, so the reply is read to
  // exactly the length its address type gives.
  if (!upstream_recv_exact(client, 0, kReplyHead)) {
    log_message(kLogSocket, &client, kShort);
    return 1;
  }
  const uint8_t* b = client.buffer.get();
  if (b[0] != 5 || b[2] != 0) {
    log_message(kLogSocks, &client, "Wrong  response packet version\n");
    return 1;
  }
  int length = reply_length(b[3], b[4]);
  if (!upstream_recv_exact(client, kReplyHead, length - kReplyHead)) {
    log_message(kLogSocket, &client, kShort);
    return 1;
  }
  std::memset(addr, 0, sizeof *addr);
  if (parse_socks_address(&client, b[3], b + 4, length - 4, addr) != 0) return 1;
  return b[1];
}

}  // namespace tarvex
