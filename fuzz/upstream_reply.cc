// The chaining side: what a next SOCKS5 server answers to the method
// negotiation, the user name and password and a CONNECT request, or what a
// SOCKS4 server answers to its request, read by the daemon. In pieces the
// input chooses or whole, the answers must come out the same: result,
// address, log texts, and not a byte read beyond the last answer (it belongs
// to the relay).
//
// Input: one byte whose low bit chooses SOCKS5 (methods 0 and 2, a login) or
// SOCKS4, then pieces, each a length byte and as many bytes (0: the rest).
#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/config/model.h"
#include "daemon/log/log.h"
#include "daemon/platform/locks.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "fuzz/exchange.h"

namespace {

std::shared_ptr<const tarvex::SocksServer> server(bool socks5) {
  auto s = std::make_shared<tarvex::SocksServer>();
  s->name = socks5 ? "up5" : "up4";
  s->server_kind = socks5 ? tarvex::kServerSocks5 : tarvex::kServerSocks4;
  s->methods = {0, 2};
  s->method_count = 2;
  s->login = "bob";
  s->password = "pw";
  return s;
}

int chain(int fd, fuzz::Outcome* out, bool socks5) {
  static const auto servers = std::make_pair(server(false), server(true));
  auto client = tarvex::make_client_record();
  client->timeout_ms = 5000;  // a read that waits this long has lost the stream's end
  client->buffer_size = tarvex::kClientBufferSize;
  client->buffer = std::make_unique<uint8_t[]>(tarvex::kClientBufferSize);
  {
    tarvex::platform::MutexLock lock(client->state_mutex);
    client->state.kind = tarvex::kKindSocks5;
    client->state.dest_addr = tarvex::platform::Endpoint::ipv4(htonl(0x0a010203), htons(80));
    client->state.next_server = socks5 ? servers.second : servers.first;
  }
  client->set_socket(client->remote_socket, fd);
  tarvex::platform::Endpoint reported;
  int rc;
  if (socks5) {
    rc = tarvex::upstream_socks5_negotiate(*client);
    if (rc == 0) rc = tarvex::upstream_socks5_request(*client, tarvex::kCmdConnect);
    if (rc == 0) rc = tarvex::upstream_socks5_reply(*client, &reported);
  } else {
    rc = tarvex::upstream_socks4_request(*client, tarvex::kCmdConnect);
    if (rc == 0) rc = tarvex::upstream_socks4_reply(*client, &reported);
  }
  const uint32_t reported_ip = reported.ipv4_net();
  out->left.assign(reinterpret_cast<const char*>(&reported_ip), 4);
  const uint16_t reported_port = reported.port_net();
  out->left.append(reinterpret_cast<const char*>(&reported_port), 2);
  client->forget_socket(client->remote_socket);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_log();
  tarvex::log_set_threshold(5);  // below the lines of each receive
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool socks5 = (data[0] & 1) != 0;
  fuzz::same_in_pieces(fuzz::pieces_of(data + 1, size - 1),
                       [socks5](int fd, fuzz::Outcome* out) { return chain(fd, out, socks5); });
  return 0;
}
