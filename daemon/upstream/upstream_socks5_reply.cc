// Reading one SOCKS5 reply of the next server.
#include <cstring>

#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"
#include "daemon/wire/wire_codec.h"

namespace tarvex {

uint8_t upstream_socks5_reply(ClientRecord& client, platform::Endpoint* addr) {
  log_message(kLogDetail, &client, "Receiving Socks response\n");
  // A reply naming a host of one or two characters is shorter than 10 bytes,
  // and bytes after the reply belong to the relay, so the reply is read to
  // exactly the length its address type gives.
  wire::Socks5Message reply;
  wire::Parse p =
      upstream_read(client, [&reply](wire::Bytes in) { return wire::decode_socks5(in, &reply); });
  if (p.is_malformed()) {
    log_message(kLogSocks, &client, "Wrong  response packet version\n");
    return kReplyGeneralFailure;
  }
  if (!p.is_done()) {
    log_message(kLogSocket, &client, "can't receive enouph data for response\n");
    return kReplyGeneralFailure;
  }
  *addr = platform::Endpoint();
  if (parse_socks_address(&client, reply.address, addr) != 0) return kReplyGeneralFailure;
  return reply.code;
}

}  // namespace tarvex
