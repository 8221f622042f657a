// SOCKS5 method negotiation towards the next server, with the username and
// password sub-negotiation of RFC 1929 or an Auth module's own exchange.
#include <algorithm>
#include <cstring>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/upstream/upstream_io.h"
#include "daemon/wire/wire_codec.h"

namespace tarvex {

namespace {

constexpr const char* kShortRead = "Cant recv enouph data from socket\n";
constexpr const char* kPasswordFailed = "Username/Password auth failed\n";

// Sends login and password, then reads the verdict. Missing credentials give a length of 0,
// handled like a failed encoding: nothing is sent and the method counts as refused. Request and
// reply share the record's buffer, so the request must be finished with before the read.
uint8_t password_subnegotiation(ClientRecord& client, const SocksServer& server) {
  std::span<uint8_t> out(client.buffer.get(), static_cast<size_t>(client.buffer_size));
  size_t len = server.login && server.password
                   ? wire::encode_password_request(*server.login, *server.password, out)
                   : 0;
  if (len == 0) {
    log_message(kLogSocks, &client, kPasswordFailed);
    return kReplyRefused;
  }
  int sent = upstream_send(client, len);
  // The password does not stay in the work buffer.
  std::memset(out.data(), 0, len);
  // Tested only after the wipe, so that a failed send also leaves no password behind.
  if (sent != 0) return kReplyGeneralFailure;
  wire::PasswordReply reply;
  wire::Parse p = upstream_read(
      client, [&](wire::Bytes in) { return wire::decode_password_reply(in, &reply); });
  if (p.needs_more()) {
    log_message(kLogSocket, &client, kShortRead);
    return kReplyGeneralFailure;
  }
  // Both conditions are needed: a malformed reply must not pass on the strength of its status
  // field.
  if (p.is_done() && reply.status == wire::PasswordStatus::kAccepted) return kReplySucceeded;
  log_message(kLogSocks, &client, kPasswordFailed);
  return kReplyRefused;
}

uint8_t module_authentication(ClientRecord& client, uint8_t method) {
  auto generation = current_generation();
  const auto& methods = generation->auth_methods;
  auto it = std::find_if(methods.begin(), methods.end(),
                         [method](const AuthMethod& m) { return m.method == method; });
  if (it == methods.end()) return kReplySucceeded;
  if (!it->auth_function || it->auth_function(&client.upstream_auth_session,
                                              client.remote_socket.load(), nullptr, 1) != 0) {
    log_message(kLogSocks, &client, "External Authentication failed with socks server\n");
    return kReplyRefused;
  }
  client.upstream_coder = it->coder_function;
  client.upstream_shutdown = it->shutdown_function;
  if (!ext_functions_fit(client, client.own().dest_addr)) return kReplyNotAllowed;
  return kReplySucceeded;
}

}  // namespace

uint8_t upstream_socks5_negotiate(ClientRecord& client) {
  const SocksServer& server = *client.own().next_server;
  size_t n = std::min(server.methods.size(), static_cast<size_t>(std::max(server.method_count, 0)));
  std::span<uint8_t> out(client.buffer.get(), static_cast<size_t>(client.buffer_size));
  size_t len = wire::encode_greeting(version_byte(SocksVersion::k5),
                                     std::span(server.methods.data(), n), out);
  if (upstream_send(client, len) != 0) return kReplyGeneralFailure;
  wire::MethodChoice choice;
  wire::Parse p = upstream_read(
      client, [&](wire::Bytes in) { return wire::decode_method_choice(in, &choice); });
  if (!p.is_done()) {
    log_message(kLogSocket, &client, kShortRead);
    return kReplyGeneralFailure;
  }
  if (choice.version != 5 || choice.method == wire::Method::kNoAcceptable) {
    log_message(kLogSocks, &client, "Wrong response from socks server\n");
    return kReplyRefused;
  }
  uint8_t method = wire::to_byte(choice.method);
  if (!server_offers(server, method)) {
    log_message(kLogSocks, &client, "Wrong auth method returned\n");
    return kReplyRefused;
  }
  log_message(kLogUpstream, &client, "Choosed auth method for socks %d\n", method);
  if (choice.method == wire::Method::kNone) return kReplySucceeded;
  if (choice.method == wire::Method::kPassword) return password_subnegotiation(client, server);
  if (choice.method == wire::Method::kGssapi || method >= 128)
    return module_authentication(client, method);
  return kReplyRefused;
}

}  // namespace tarvex
