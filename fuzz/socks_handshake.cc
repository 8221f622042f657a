// A SOCKS client's whole handshake as the daemon reads it: the SOCKS5
// greeting, the user name and password exchange and the request, or the
// SOCKS4 and 4a request, then the rule check and the reply (every rule
// denies, so nothing leaves the process). Fed in pieces the input chooses,
// the handshake must come out exactly as when it arrives whole: the same
// replies, the same log texts, the same bytes kept for the relay.
//
// Input: one byte whose low bits choose the client's address, and with it its
// User entry (127.0.0.1 no authentication, .2 user name and password, .3
// SOCKS4 denied, .4 none); then pieces, each a length byte and as many bytes
// (0: the rest).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_record.h"
#include "daemon/socks/client.h"
#include "fuzz/check.h"
#include "fuzz/exchange.h"

namespace {

// alice's password is "secret".
constexpr const char* kConfig =
    "[Logins]\n"
    "alice alice K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=\n"
    "[User]\nip 127.0.0.1\nauth 0\ndefrule deny\ntimeout 5\n"
    "[User]\nip 127.0.0.2\nauth 2\nlogins alice\ndefrule deny\ntimeout 5\n"
    "[User]\nip 127.0.0.3\nauth 0\ndenyproto socks4\ndefrule deny\ntimeout 5\n";

int handshake(int fd, fuzz::Outcome* out, uint8_t host) {
  auto client = tarvex::make_client_record();
  client->set_kind(tarvex::kKindSocks);
  client->client_addr = tarvex::platform::Endpoint::ipv4(htonl(0x7f000000u | host), htons(4000));
  client->set_socket(client->client_socket, fd);
  const int rc = tarvex::client_setup(*client);
  out->left.assign(client->client_pending.begin(), client->client_pending.end());
  // The port of a UDP relay socket is the system's choice.
  if (client->udp_socket >= 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(client->udp_socket, reinterpret_cast<sockaddr*>(&local), &len);
    out->varying.push_back(std::string(reinterpret_cast<const char*>(&local.sin_port), 2));
    out->varying.push_back(":" + std::to_string(ntohs(local.sin_port)) + "\n");
  }
  client->forget_socket(client->client_socket);
  client->close_socket(client->remote_socket);
  client->close_socket(client->udp_socket);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_log();
  fuzz::run_configuration(kConfig);
  // Below the lines of each receive, whose counts depend on the cuts.
  tarvex::log_set_threshold(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t host = static_cast<uint8_t>(1 + data[0] % 4);
  fuzz::same_in_pieces(fuzz::pieces_of(data + 1, size - 1),
                       [host](int fd, fuzz::Outcome* out) { return handshake(fd, out, host); });
  return 0;
}
