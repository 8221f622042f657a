// BIND through the next server: two replies, the first relayed to the client.
#include "daemon/config/model.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"
#include "daemon/upstream/upstream.h"

namespace tarvex {

uint8_t upstream_bind(ClientRecord& client, platform::Endpoint* reported, SocksVersion version) {
  uint8_t kind = client.own().next_server ? client.own().next_server->server_kind : 0;
  if (kind != kServerSocks4 && kind != kServerSocks5) return kReplyCommandNotSupported;
  auto read_reply = [&](platform::Endpoint* addr) {
    return kind == kServerSocks5 ? upstream_socks5_reply(client, addr)
                                 : upstream_socks4_reply(client, addr);
  };
  if (uint8_t rc = upstream_open(client)) return rc;
  if (kind == kServerSocks5) {
    if (uint8_t rc = upstream_socks5_negotiate(client)) return rc;
  }
  uint8_t rc = kind == kServerSocks5 ? upstream_socks5_request(client, kCmdBind)
                                     : upstream_socks4_request(client, kCmdBind);
  if (rc != 0) return rc;
  if (uint8_t first = read_reply(reported)) return first;
  if (send_socks_reply(client, client.client_socket, *reported, granted_code(version),
                       version_byte(version)) != 0)
    return kReplyGeneralFailure;
  return read_reply(reported);
}

}  // namespace tarvex
