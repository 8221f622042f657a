// SOCKS5 method choice, the user name and password exchange and the Auth
// module methods. The TCP mapper runs the same exchange with version 1.
#include "daemon/access/negotiate.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_reader.h"
#include "daemon/wire/wire_codec.h"

namespace tarvex {

namespace {

using wire::Method;

bool send_two(ClientRecord& client, const std::array<uint8_t, 2>& bytes) {
  if (platform::sock_send(client.client_socket, bytes.data(), bytes.size()) < 0) {
    log_message(kLogSocket, &client, "send() error %s\n", last_socket_error_text());
    return false;
  }
  return true;
}

// The offered method that is the client's, or none, also when the greeting
// stays short.
Method choose_method(ClientRecord& client, WireReader& reader) {
  wire::Greeting greeting;
  wire::Parse p = reader.read([&](wire::Bytes in) { return wire::decode_greeting(in, &greeting); });
  if (!p.is_done()) {
    log_message(kLogSocket, &client, "Cant recv enouph adat from socket\n");
    return Method::kNoAcceptable;
  }
  Method chosen = Method::kNoAcceptable;
  for (uint8_t offered : greeting.methods) {
    log_message(kLogTrace, nullptr, "User methods: %d\n", offered);
    if (offered == client.own().auth_method) chosen = static_cast<Method>(offered);
  }
  reader.take(p.size);
  return chosen;
}

int module_method(ClientRecord& client, uint8_t method) {
  std::shared_ptr<const Generation> gen = current_generation();
  const AuthMethod* entry = nullptr;
  for (const AuthMethod& m : gen->auth_methods) {
    if (m.method == method) {
      entry = &m;
      break;
    }
  }
  char name[31] = {0};
  int rc = 1;
  if (entry && entry->auth_function) {
    rc = entry->auth_function(&client.auth_session, client.client_socket, name, 0);
  }
  name[30] = 0;
  client.set_user_name(std::string(name));
  if (rc != 0) {
    log_message(kLogSocks, &client, "External Authentication failed\n");
    return 1;
  }
  client.set_logged_in(std::nullopt);
  client.client_coder = entry->coder_function;
  client.client_shutdown = entry->shutdown_function;
  return 0;
}

}  // namespace

bool is_module_method(uint8_t method) {
  return method == wire::to_byte(Method::kGssapi) ||
         (method >= 128 && method < wire::to_byte(Method::kNoAcceptable));
}

WireReader::Mode client_reader_mode(uint8_t auth_method) {
  return is_module_method(auth_method) ? WireReader::Mode::kExact : WireReader::Mode::kAhead;
}

int socks5_negotiate(ClientRecord& client, WireReader& reader) {
  uint8_t version = reader.data()[0];
  Method chosen = choose_method(client, reader);
  if (!send_two(client, wire::encode_method_choice(version, chosen))) return 1;
  switch (chosen) {
    case Method::kNoAcceptable:
      log_message(kLogSocks, &client, "No acceptable auth method found\n");
      return 1;
    case Method::kNone:
      return 0;
    case Method::kPassword:
      log_message(kLogNotable, &client, "Doing Username/Password Authentication\n");
      if (password_subnegotiation(client, reader) != 0) {
        log_message(kLogSocks, &client, "Username/Password Authentication failed\n");
        return 1;
      }
      return 0;
    default:
      break;
  }
  uint8_t method = wire::to_byte(chosen);
  if (is_module_method(method)) return module_method(client, method);
  log_message(kLogSocks, &client, "Unknown authentication method 0x%x\n", method);
  return 1;
}

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the name and password pass the entry's check. Both are compared
// whole, as their lengths give them.
wire::PasswordStatus decide(ClientRecord& client, std::string_view user,
                            std::string_view password) {
  const ExtFn<tarvex_extpasswordauth_fn>* ext = nullptr;
  std::shared_ptr<const UserEntry> entry = client.get_user_entry();
  if (client.own().kind == kKindTcpMap && client.mapper_entry) {
    ext = &client.mapper_entry->extpasswordauth;
  } else if (entry) {
    ext = &entry->extpasswordauth;
  }
  using wire::PasswordStatus;
  if (!ext) return PasswordStatus::kRefused;
  if (*ext) {
    // The module reads NUL-ended texts: a NUL inside would show it less
    // than the client sent.
    if (has_nul(user) || has_nul(password)) return PasswordStatus::kRefused;
    const sockaddr_in* addr = ext_client_address(client, "extpasswordauth");
    if (!addr) return PasswordStatus::kRefused;
    std::string user_text(user), password_text(password);
    int32_t rc = (*ext)(&client.auth_session, addr, user_text.c_str(), password_text.c_str());
    sodium_memzero(password_text.data(), password_text.size());
    if (rc != 0) return PasswordStatus::kRefused;
    client.set_logged_in(std::nullopt);
    return PasswordStatus::kAccepted;
  }
  return accept_listed_login(client, user, &password) ? PasswordStatus::kAccepted
                                                      : PasswordStatus::kRefused;
}

}  // namespace

bool accept_listed_login(ClientRecord& client, std::string_view user,
                         const std::string_view* password) {
  platform::MutexLock lock(client.state_mutex);
  const std::list<Credential>* logins = nullptr;
  if (client.own().kind == kKindTcpMap && client.mapper_entry) {
    logins = &client.mapper_entry->logins;
  } else if (const auto& entry = client.user_entry_locked()) {
    logins = &entry->logins;
  }
  if (!logins) return false;
  for (const Credential& c : *logins) {
    if (c.user != user) continue;
    // A credential without a digest matches no password.
    if (password && !(c.digest && digest_matches(*c.digest, *password))) continue;
    client.state.logged_in = true;
    client.state.login_digest = password ? c.digest : std::nullopt;
    return true;
  }
  return false;
}

int password_subnegotiation(ClientRecord& client, WireReader& reader) {
  constexpr const char* kShort = "Cant recv enouph data from socket\n";
  wire::PasswordRequest request;
  auto decode = [&request](wire::Bytes in) { return wire::decode_password_request(in, &request); };
  if (!reader.fill(2)) {
    log_message(kLogSocket, &client, kShort);
    return 1;
  }
  wire::Parse p = decode(reader.data());
  log_message(kLogTrace, &client, "len %d %d\n", static_cast<int>(reader.data().size()),
              static_cast<int>(request.head));
  if (p.is_malformed()) {
    log_message(kLogSocket, &client, "Unknown response %x\n", request.version);
    return 1;
  }
  // The name is taken, and logged, before the password has come.
  if (!reader.fill(request.head)) {
    log_message(kLogSocket, &client, kShort);
    return 1;
  }
  (void)decode(reader.data());  // the name, whether or not the password has come
  client.set_user_name(std::string(request.user));
  log_message(kLogData, &client, "login %s\n", std::string(request.user).c_str());
  p = reader.read(decode);
  if (!p.is_done()) {
    log_message(kLogSocket, &client, kShort);
    return 1;
  }
  wire::PasswordStatus status = decide(client, request.user, request.password);
  // The password does not stay in the buffer longer than the check needs it.
  sodium_memzero(const_cast<char*>(request.password.data()), request.password.size());
  reader.take(p.size);
  if (!send_two(client, wire::encode_password_reply(request.version, status))) return 1;
  return status == wire::PasswordStatus::kAccepted ? 0 : 1;
}

}  // namespace tarvex
