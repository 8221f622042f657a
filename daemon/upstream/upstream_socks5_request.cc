// The SOCKS5 request towards the next server: always an IPv4 address, since
// names were resolved before.
#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"
#include "daemon/wire/wire_codec.h"

namespace tarvex {

uint8_t upstream_socks5_request(ClientRecord& client, SocksCommand command,
                                const platform::Endpoint* addr) {
  if (command != kCmdConnect && command != kCmdBind && command != kCmdUdpAssociate)
    return kReplyCommandNotSupported;
  log_message(kLogUpstream, &client, "Sending %d request to socks\n", command);
  const platform::Endpoint& dest = addr ? *addr : client.own().dest_addr;
  std::span<uint8_t> out(client.buffer.get(), static_cast<size_t>(client.buffer_size));
  size_t len = wire::encode_socks5(command, wire_address(dest), out);
  return upstream_send(client, len);
}

}  // namespace tarvex
