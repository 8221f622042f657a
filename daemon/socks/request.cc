// The SOCKS5 request: read it whole, decode, ask the rules, carry it out, reply.
#include "daemon/socks/request.h"

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire.h"
#include "daemon/socks/negotiate.h"
#include "daemon/socks/request_run.h"

namespace tarvex {

namespace {

// Version, command, reserved, address type and the first address byte (the
// name length for a name): enough to know the length of the whole request.
constexpr int kRequestHead = 5;

// The whole length of a request from its head.
int request_length(const uint8_t* head) {
  switch (head[3]) {
    case 1:
      return 10;
    case 3:
      return 7 + head[4];
    case 4:
      return 22;
    default:
      return 10;
  }
}

// Receives until the buffer holds want bytes; false after the log line.
bool receive_to(ClientRecord& client, int* have, int want) {
  if (*have < want) {
    int n = recv_until(&client, client.client_socket, client.timeout_ms,
                       client.buffer.get() + *have, client.buffer_size - *have, want - *have, 0);
    if (n >= 0) *have += n;
  }
  if (*have >= want) return true;
  log_message(kLogSocket, &client, "can't receive enouph data for request\n");
  return false;
}

uint8_t run_command(ClientRecord& client, sockaddr_in* reported) {
  switch (client.command) {
    case kCmdConnect:
      log_message(2, &client, "CONNECT request\n");
      return run_connect(client, reported);
    case kCmdBind:
      log_message(2, &client, "BIND request\n");
      return run_bind(client, reported, 1);
    case kCmdUdpAssociate:
      log_message(2, &client, "UDP Assosiate request\n");
      return run_udp_associate(client, reported);
    default:
      log_message(kLogSocks, &client, "Unknown request\n");
      return 7;
  }
}

}  // namespace

int socks5_request(ClientRecord& client, int count) {
  if (socks5_negotiate(client, count) != 0) return 1;
  log_message(3, &client, "Processing Client request\n");
  // The request is read from the start of the buffer, as the negotiation
  // keeps nothing behind its own messages.
  int have = 0;
  if (!receive_to(client, &have, kRequestHead)) return 1;
  const uint8_t* req = client.buffer.get();
  if (req[0] != 5 || req[2] != 0) {
    log_message(kLogSocks, &client, "Wrong request packet version\n");
    return 1;
  }
  int length = request_length(req);
  if (!receive_to(client, &have, length)) return 1;

  sockaddr_in dest{};
  uint8_t code = parse_socks_address(&client, req[3], req + 4, length - 4, &dest);
  client.set_request(req[1], dest);
  if (code == 0 && !request_allowed(client, client.dest_addr)) code = 2;
  sockaddr_in reported{};
  if (code == 0) code = run_command(client, &reported);
  if (send_socks_reply(client, client.client_socket, reported, code, 5) != 0) return 1;
  return code == 0 ? 0 : 1;
}

}  // namespace tarvex
