// BIND through the next server: two replies, the first relayed to the client.
#include "daemon/session/client_record.h"
#include "daemon/session/wire.h"
#include "daemon/upstream/upstream.h"

namespace tarvex {

uint8_t upstream_bind(ClientRecord& client, sockaddr_in* reported, int socks5) {
  uint8_t kind = client.next_server ? client.next_server->server_kind : 0;
  if (kind != kServerSocks4 && kind != kServerSocks5) return 7;
  auto read_reply = [&](sockaddr_in* addr) {
    return kind == kServerSocks5 ? upstream_socks5_reply(client, addr)
                                 : upstream_socks4_reply(client, addr);
  };
  if (uint8_t rc = upstream_open(client)) return rc;
  if (kind == kServerSocks5) {
    if (uint8_t rc = upstream_socks5_negotiate(client)) return rc;
  }
  uint8_t rc = kind == kServerSocks5 ? upstream_socks5_request(client, 2)
                                     : upstream_socks4_request(client, 2);
  if (rc != 0) return rc;
  if (uint8_t first = read_reply(reported)) return first;
  bool v5 = socks5 != 0;
  if (send_socks_reply(client, client.client_socket, *reported, v5 ? 0 : 90, v5 ? 5 : 4) != 0)
    return 1;
  return read_reply(reported);
}

}  // namespace tarvex
