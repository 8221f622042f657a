// The SOCKS5 request: read it whole, decode, ask the rules, carry it out, reply.
#include "daemon/socks/request.h"

#include "daemon/access/negotiate.h"
#include "daemon/access/rules.h"
#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"
#include "daemon/session/wire_reader.h"
#include "daemon/socks/request_run.h"

namespace tarvex {

namespace {

uint8_t run_command(ClientRecord& client, platform::Endpoint* reported) {
  switch (client.own().command) {
    case kCmdConnect:
      log_message(kLogEvent, &client, "CONNECT request\n");
      return run_connect(client, reported);
    case kCmdBind:
      log_message(kLogEvent, &client, "BIND request\n");
      return run_bind(client, reported, SocksVersion::k5);
    case kCmdUdpAssociate:
      log_message(kLogEvent, &client, "UDP Assosiate request\n");
      return run_udp_associate(client, reported);
    default:
      log_message(kLogSocks, &client, "Unknown request\n");
      return kReplyCommandNotSupported;
  }
}

}  // namespace

int socks5_request(ClientRecord& client, WireReader& reader) {
  if (socks5_negotiate(client, reader) != 0) return 1;
  log_message(kLogDetail, &client, "Processing Client request\n");
  wire::Socks5Message request;
  wire::Parse p =
      reader.read([&request](wire::Bytes in) { return wire::decode_socks5(in, &request); });
  if (p.is_malformed()) {
    log_message(kLogSocks, &client, "Wrong request packet version\n");
    return 1;
  }
  if (!p.is_done()) {
    log_message(kLogSocket, &client, "can't receive enouph data for request\n");
    return 1;
  }
  platform::Endpoint dest{};
  uint8_t code = parse_socks_address(&client, request.address, &dest, &client.dest_more);
  client.set_request(request.code, dest);
  reader.take(p.size);
  reader.keep_for_relay();
  if (code == 0 && request.code == kCmdConnect && refused_as_this_host(client, dest))
    code = kReplyHostUnreachable;
  if (code == 0 && !request_allowed(client, client.own().dest_addr)) code = kReplyNotAllowed;
  if (code == 0 && !further_addresses_allowed(client)) code = kReplyNotAllowed;
  platform::Endpoint reported{};
  if (code == 0) code = run_command(client, &reported);
  if (send_socks_reply(client, client.client_socket, reported, code,
                       version_byte(SocksVersion::k5)) != 0)
    return 1;
  return code == 0 ? 0 : 1;
}

}  // namespace tarvex
