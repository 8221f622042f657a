// CONNECT through the next server.
#include "daemon/config/model.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"

namespace tarvex {

namespace {

// The default case means an HTTP proxy, which holds only because upstream_connect has turned down
// other kinds beforehand.
uint8_t send_request(ClientRecord& client, uint8_t kind) {
  switch (kind) {
    case kServerSocks5:
      return upstream_socks5_request(client, kCmdConnect);
    case kServerSocks4:
      return upstream_socks4_request(client, kCmdConnect);
    default:
      return upstream_http_request(client);
  }
}

uint8_t read_reply(ClientRecord& client, uint8_t kind, platform::Endpoint* reported) {
  switch (kind) {
    case kServerSocks5:
      return upstream_socks5_reply(client, reported);
    case kServerSocks4:
      return upstream_socks4_reply(client, reported);
    default:
      return upstream_http_reply(client);
  }
}

}  // namespace

uint8_t upstream_connect(ClientRecord& client, platform::Endpoint* reported) {
  uint8_t kind = client.own().next_server ? client.own().next_server->server_kind : 0;
  log_message(kLogTrace, &client, "Doing socks%d connect request\n", kind);
  if (kind != kServerSocks4 && kind != kServerSocks5 && kind != kServerHttpProxy)
    return kReplyCommandNotSupported;
  if (uint8_t rc = upstream_open(client)) return rc;
  if (kind == kServerSocks5) {
    if (uint8_t rc = upstream_socks5_negotiate(client)) return rc;
  }
  log_message(kLogTrace, &client, "Sending request\n");
  if (uint8_t rc = send_request(client, kind)) return rc;
  log_message(kLogTrace, &client, "Receiving response\n");
  uint8_t code = read_reply(client, kind, reported);
  // The client is told the local end of the connection to the next server,
  // as for a direct connection.
  if (local_address(client, client.remote_socket, reported) != 0) return kReplyGeneralFailure;
  return code;
}

}  // namespace tarvex
