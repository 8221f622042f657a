// SOCKS5 method negotiation towards the next server, with the username and
// password sub-negotiation of RFC 1929 or an Auth module's own exchange.
#include <algorithm>
#include <cstring>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"

namespace tarvex {

namespace {

constexpr const char* kShortRead = "Cant recv enouph data from socket\n";
constexpr const char* kPasswordFailed = "Username/Password auth failed\n";

uint8_t password_subnegotiation(ClientRecord& client, const SocksServer& server) {
  if (!server.login || !server.password || server.login->size() > 255 ||
      server.password->size() > 255) {
    log_message(kLogSocks, &client, kPasswordFailed);
    return 5;
  }
  const std::string& login = *server.login;
  const std::string& password = *server.password;
  uint8_t* b = client.buffer.get();
  b[0] = 1;
  b[1] = static_cast<uint8_t>(login.size());
  std::memcpy(b + 2, login.data(), login.size());
  b[2 + login.size()] = static_cast<uint8_t>(password.size());
  std::memcpy(b + 3 + login.size(), password.data(), password.size());
  size_t len = 3 + login.size() + password.size();
  int sent = upstream_send(client, len);
  // The password does not stay in the work buffer.
  std::memset(b, 0, len);
  if (sent != 0) return 1;
  if (!upstream_recv_exact(client, 0, 2)) {
    log_message(kLogSocket, &client, kShortRead);
    return 1;
  }
  if ((b[0] == 1 || b[0] == 5) && b[1] == 0) return 0;
  log_message(kLogSocks, &client, kPasswordFailed);
  return 5;
}

uint8_t module_authentication(ClientRecord& client, uint8_t method) {
  auto generation = current_generation();
  const auto& methods = generation->auth_methods;
  auto it = std::find_if(methods.begin(), methods.end(),
                         [method](const AuthMethod& m) { return m.method == method; });
  if (it == methods.end()) return 0;
  if (!it->auth_function || it->auth_function(&client.upstream_auth_session,
                                              client.remote_socket.load(), nullptr, 1) != 0) {
    log_message(kLogSocks, &client, "External Authentication failed with socks server\n");
    return 5;
  }
  client.upstream_coder = it->coder_function;
  client.upstream_shutdown = it->shutdown_function;
  return 0;
}

}  // namespace

uint8_t upstream_socks5_negotiate(ClientRecord& client) {
  const SocksServer& server = *client.next_server;
  size_t n = std::min({server.methods.size(), static_cast<size_t>(std::max(server.method_count, 0)),
                       static_cast<size_t>(255)});
  uint8_t* b = client.buffer.get();
  b[0] = 5;
  b[1] = static_cast<uint8_t>(n);
  std::copy_n(server.methods.begin(), n, b + 2);
  if (upstream_send(client, n + 2) != 0) return 1;
  if (!upstream_recv_exact(client, 0, 2)) {
    log_message(kLogSocket, &client, kShortRead);
    return 1;
  }
  if (b[0] != 5 || b[1] == 255) {
    log_message(kLogSocks, &client, "Wrong response from socks server\n");
    return 5;
  }
  uint8_t method = b[1];
  if (!server_offers(server, method)) {
    log_message(kLogSocks, &client, "Wrong auth method returned\n");
    return 5;
  }
  log_message(5, &client, "Choosed auth method for socks %d\n", method);
  if (method == 0) return 0;
  if (method == 2) return password_subnegotiation(client, server);
  if (method == 1 || method >= 128) return module_authentication(client, method);
  return 5;
}

}  // namespace tarvex
