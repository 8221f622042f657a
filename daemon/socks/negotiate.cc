// SOCKS5 method choice, the user name and password exchange and the Auth
// module methods. The TCP mapper runs the same exchange with version 1.
#include "daemon/socks/negotiate.h"

#include <sodium.h>

#include <cstring>
#include <string>

#include "common/sha256.h"
#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire.h"

namespace tarvex {

namespace {

// Stands for no acceptable method: choose_method returns it and socks5_negotiate sends it to the
// client before giving up.
constexpr uint8_t kNoMethod = 255;

// Receives behind the count bytes in hand until wanted bytes are there.
bool receive_to(ClientRecord& client, int* count, int wanted) {
  if (*count >= wanted) return true;
  // Only the shortfall is demanded, but the whole rest of the buffer is offered, so count may end
  // beyond wanted. Callers have to ask for no more than buffer_size.
  int got =
      recv_until(&client, client.client_socket, client.timeout_ms, client.buffer.get() + *count,
                 client.buffer_size - *count, wanted - *count, 0);
  if (got < 0) return false;
  *count += got;
  return true;
}

// Builds the answer in the first two bytes of the client's buffer, so whatever was received there
// is gone afterwards; callers pass what they still need by value.
bool send_two(ClientRecord& client, uint8_t first, uint8_t second) {
  uint8_t* buf = client.buffer.get();
  buf[0] = first;
  buf[1] = second;
  if (platform::sock_send(client.client_socket, buf, 2) < 0) {
    log_message(kLogSocket, &client, "send() error %s\n", last_socket_error_text());
    return false;
  }
  return true;
}

// The offered methods, or none when the greeting stays short.
uint8_t choose_method(ClientRecord& client, int count) {
  const uint8_t* buf = client.buffer.get();
  // The second length is worked out only after the first two bytes are in. A greeting 05 02 00 02
  // has buf[1] = 2, so 4 bytes are needed.
  bool whole = receive_to(client, &count, 2) && receive_to(client, &count, buf[1] + 2);
  if (!whole) {
    log_message(kLogSocket, &client, "Cant recv enouph adat from socket\n");
    return kNoMethod;
  }
  uint8_t chosen = kNoMethod;
  // The client's order of preference plays no part: only the one method set in the record can be
  // chosen. An empty offer leaves kNoMethod.
  for (int i = 0; i < buf[1]; ++i) {
    log_message(9, nullptr, "User methods: %d\n", buf[2 + i]);
    if (buf[2 + i] == client.auth_method) chosen = client.auth_method;
  }
  return chosen;
}

int module_method(ClientRecord& client, uint8_t method) {
  // Holding the generation keeps entry valid while the module's function runs, even if a re-read
  // installs a new one meanwhile.
  std::shared_ptr<const Generation> gen = current_generation();
  const AuthMethod* entry = nullptr;
  for (const AuthMethod& m : gen->auth_methods) {
    if (m.method == method) {
      entry = &m;
      break;
    }
  }
  char name[31] = {0};
  // Stays 1 when no entry or no function is found, so the return below is taken before entry is
  // dereferenced.
  int rc = 1;
  if (entry && entry->auth_function) {
    rc = entry->auth_function(&client.auth_session, client.client_socket, name, 0);
  }
  // Ends the name whatever the module wrote, which limits it to 30 characters.
  name[30] = 0;
  {
    // The name is stored before the result is looked at, so a failed attempt is also logged with
    // it in the record.
    std::lock_guard lock(client.state_mutex);
    client.user_name = std::string(name);
  }
  if (rc != 0) {
    log_message(kLogSocks, &client, "External Authentication failed\n");
    return 1;
  }
  client.client_coder = entry->coder_function;
  client.client_shutdown = entry->shutdown_function;
  return 0;
}

}  // namespace

// Returns 0 when the client may go on to its request. The chosen method is sent before any
// exchange starts, because the client waits for it; a short greeting is therefore also answered,
// with 255.
int socks5_negotiate(ClientRecord& client, int count) {
  uint8_t version = client.buffer[0];
  uint8_t chosen = choose_method(client, count);
  if (!send_two(client, version, chosen)) return 1;
  if (chosen == kNoMethod) {
    log_message(kLogSocks, &client, "No acceptable auth method found\n");
    return 1;
  }
  if (chosen == 0) return 0;
  if (chosen == 2) {
    log_message(4, &client, "Doing Username/Password Authentication\n");
    if (password_subnegotiation(client) != 0) {
      log_message(kLogSocks, &client, "Username/Password Authentication failed\n");
      return 1;
    }
    return 0;
  }
  // 255 has already been dealt with, so this takes 1 and 128 to 254, while 3 to 127 end as
  // unknown.
  if (chosen == 1 || chosen >= 128) return module_method(client, chosen);
  log_message(kLogSocks, &client, "Unknown authentication method 0x%x\n", chosen);
  return 1;
}

namespace {

// 0 when the name and password pass the entry's check.
uint8_t decide(ClientRecord& client, const std::string& user, const std::string& password) {
  const ExtFn<tarvex_extpasswordauth_fn>* ext = nullptr;
  const std::list<Credential>* logins = nullptr;
  // This reference keeps ext and logins alive until the check is over.
  std::shared_ptr<const UserEntry> entry = client.get_user_entry();
  // A mapper entry takes precedence over the User entry for mapped connections. With neither,
  // logins stays null and the client is refused.
  if (client.kind == kKindTcpMap && client.mapper_entry) {
    ext = &client.mapper_entry->extpasswordauth;
    logins = &client.mapper_entry->logins;
  } else if (entry) {
    ext = &entry->extpasswordauth;
    logins = &entry->logins;
  }
  if (!logins) return 1;
  // A configured function decides alone and the login list is not consulted. Its nonzero results
  // all become 1, the status the client is sent.
  if (*ext) {
    return (*ext)(&client.auth_session, &client.client_addr, user.c_str(), password.c_str()) == 0
               ? 0
               : 1;
  }
  // The search goes on after a digest that does not match, so a user listed twice can log in with
  // either password. An entry without a digest is passed over.
  for (const Credential& c : *logins) {
    if (c.user == user && c.digest && digest_matches(*c.digest, password)) return 0;
  }
  return 1;
}

bool read_field(ClientRecord& client, int* count, int wanted) {
  if (receive_to(client, count, wanted)) return true;
  log_message(kLogSocket, &client, "Cant recv enouph data from socket\n");
  return false;
}

}  // namespace

// Reads in three steps, since each length is known only once the bytes before it are in. For 01 03
// "bob" 02 "pw", 2 bytes give ulen = 3, ulen + 3 = 6 bytes reach plen at buf[5], and 3 + 2 + 3 = 8
// bytes complete the message.
int password_subnegotiation(ClientRecord& client) {
  uint8_t* buf = client.buffer.get();
  int count = 0;
  if (!read_field(client, &count, 2)) return 1;
  int ulen = buf[1];
  log_message(9, &client, "len %d %d\n", count, ulen + 3);
  if (buf[0] != 1 && buf[0] != 5) {
    log_message(kLogSocket, &client, "Unknown response %x\n", buf[0]);
    return 1;
  }
  if (!read_field(client, &count, ulen + 3)) return 1;
  std::string user(reinterpret_cast<const char*>(buf + 2), static_cast<size_t>(ulen));
  // Cuts the name at an embedded zero byte, so that the stored name equals what a function taking
  // a C string sees.
  user.resize(std::strlen(user.c_str()));
  {
    std::lock_guard lock(client.state_mutex);
    client.user_name = user;
  }
  log_message(10, &client, "login %s\n", user.c_str());
  int plen = buf[ulen + 2];
  if (!read_field(client, &count, ulen + plen + 3)) return 1;
  std::string password(reinterpret_cast<const char*>(buf + ulen + 3), static_cast<size_t>(plen));
  password.resize(std::strlen(password.c_str()));
  uint8_t status = decide(client, user, password);
  // The password is not kept in memory longer than the check needs it.
  sodium_memzero(password.data(), password.size());
  // Must come before the answer is sent, so that a failed send leaves the buffer wiped as well.
  sodium_memzero(buf + ulen + 3, static_cast<size_t>(plen));
  // A refusal is sent too; the same status then becomes the return value, 0 for success.
  if (!send_two(client, buf[0], status)) return 1;
  return status;
}

}  // namespace tarvex
