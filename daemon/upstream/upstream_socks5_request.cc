// The SOCKS5 request towards the next server: always an IPv4 address, since
// names were resolved before.
#include <cstring>

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"

namespace tarvex {

uint8_t upstream_socks5_request(ClientRecord& client, uint8_t command, const sockaddr_in* addr) {
  if (command < 1 || command > 3) return 7;
  log_message(5, &client, "Sending %d request to socks\n", command);
  const sockaddr_in& dest = addr ? *addr : client.dest_addr;
  uint8_t* b = client.buffer.get();
  b[0] = 5;
  b[1] = command;
  b[2] = 0;
  b[3] = 1;
  std::memcpy(b + 4, &dest.sin_addr.s_addr, 4);
  std::memcpy(b + 8, &dest.sin_port, 2);
  return upstream_send(client, 10);
}

}  // namespace tarvex
