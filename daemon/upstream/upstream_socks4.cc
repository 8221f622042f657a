// The SOCKS4 request and reply towards the next server (never SOCKS4a).
#include <cstring>

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"

namespace tarvex {

uint8_t upstream_socks4_request(ClientRecord& client, uint8_t command) {
  if (command != 1 && command != 2) return 7;
  log_message(5, &client, "Sending %d request to socks\n", command);
  const SocksServer& server = *client.next_server;
  std::string_view user_id = server.login ? std::string_view(*server.login) : "";
  if (user_id.size() > 255) user_id = user_id.substr(0, 255);
  uint8_t* b = client.buffer.get();
  b[0] = 4;
  b[1] = command;
  std::memcpy(b + 2, &client.dest_addr.sin_port, 2);
  std::memcpy(b + 4, &client.dest_addr.sin_addr.s_addr, 4);
  std::memcpy(b + 8, user_id.data(), user_id.size());
  b[8 + user_id.size()] = 0;
  return upstream_send(client, 9 + user_id.size());
}

uint8_t upstream_socks4_reply(ClientRecord& client, sockaddr_in* addr) {
  log_message(3, &client, "Receiving Socks response\n");
  if (!upstream_recv_exact(client, 0, 8)) {
    log_message(kLogSocket, &client, "can't receive enouph data for response\n");
    return 1;
  }
  const uint8_t* b = client.buffer.get();
  if (b[0] != 0) {
    log_message(kLogSocks, &client, "Wrong  response packet version %d\n", b[0]);
    return 1;
  }
  std::memset(addr, 0, sizeof *addr);
  std::memcpy(&addr->sin_port, b + 2, 2);
  std::memcpy(&addr->sin_addr.s_addr, b + 4, 4);
  if (b[1] != 90) {
    log_message(kLogSocks, &client, "Request rejected by socks server\n");
    return 5;
  }
  return 0;
}

}  // namespace tarvex
