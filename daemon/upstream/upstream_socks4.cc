// The SOCKS4 request and reply towards the next server (never SOCKS4a).
#include <cstring>
#include <string_view>

#include "daemon/config/model.h"
#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"
#include "daemon/wire/wire_codec.h"

namespace tarvex {

uint8_t upstream_socks4_request(ClientRecord& client, SocksCommand command) {
  if (command != kCmdConnect && command != kCmdBind) return kReplyCommandNotSupported;
  log_message(kLogUpstream, &client, "Sending %d request to socks\n", command);
  const SocksServer& server = *client.own().next_server;
  // SOCKS4 carries IPv4 addresses only.
  if (client.own().dest_addr.is_ipv6()) {
    log_message(kLogUpstream, &client, "A SOCKS4 next server takes no IPv6 address\n");
    return kReplyAddressNotSupported;
  }
  std::string_view user_id = server.login ? std::string_view(*server.login) : "";
  if (user_id.size() > 255) user_id = user_id.substr(0, 255);
  std::span<uint8_t> out(client.buffer.get(), static_cast<size_t>(client.buffer_size));
  size_t len = wire::encode_socks4_request(command, client.own().dest_addr.port_net(),
                                           client.own().dest_addr.ipv4_net(), user_id, out);
  // A login with a NUL inside cannot be sent as a user id.
  if (len == 0) return kReplyGeneralFailure;
  return upstream_send(client, len);
}

uint8_t upstream_socks4_reply(ClientRecord& client, platform::Endpoint* addr) {
  log_message(kLogDetail, &client, "Receiving Socks response\n");
  wire::Socks4Reply reply;
  wire::Parse p = upstream_read(
      client, [&reply](wire::Bytes in) { return wire::decode_socks4_reply(in, &reply); });
  if (p.needs_more()) {
    log_message(kLogSocket, &client, "can't receive enouph data for response\n");
    return kReplyGeneralFailure;
  }
  if (p.is_malformed()) {
    log_message(kLogSocks, &client, "Wrong  response packet version %d\n", reply.version);
    return kReplyGeneralFailure;
  }
  *addr = platform::Endpoint::ipv4(reply.ipv4, reply.port);
  if (reply.code != kSocks4Granted) {
    log_message(kLogSocks, &client, "Request rejected by socks server\n");
    return kReplyRefused;
  }
  return kReplySucceeded;
}

}  // namespace tarvex
