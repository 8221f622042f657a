// The SOCKS4 and SOCKS4a request: user id check, name lookup, rules, reply.
#include <cstring>
#include <string>
#include <string_view>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/resolve.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire.h"
#include "daemon/socks/request.h"
#include "daemon/socks/request_run.h"

namespace tarvex {

namespace {

constexpr uint8_t kGranted = 90;
constexpr uint8_t kRefused = 91;
constexpr size_t kMaxText = 255;

// Finds the NUL that ends a text starting at from, receiving more behind the
// bytes in hand until a receive brings one. The text's length, or -1.
int text_until_nul(ClientRecord& client, int* have, int from) {
  for (;;) {
    const uint8_t* start = client.buffer.get() + from;
    if (from <= *have) {
      if (const void* nul = std::memchr(start, 0, *have - from))
        return static_cast<int>(static_cast<const uint8_t*>(nul) - start);
    }
    int n = recv_until(&client, client.client_socket, client.timeout_ms,
                       client.buffer.get() + *have, client.buffer_size - *have, -1, 0);
    if (n < 0) return -1;
    *have += n;
  }
}

uint8_t check_user_id(ClientRecord& client, const char* user_id) {
  client.set_user_name(std::string(user_id).substr(0, kMaxText));
  auto user = client.get_user_entry();
  if (!user) return kRefused;
  if (user->extpasswordauth) {
    if (user->extpasswordauth(&client.auth_session, &client.client_addr, client.user_name->c_str(),
                              nullptr) != 0) {
      log_message(kLogSocks, &client, "SocksV4 ext auth failed\n");
      return kRefused;
    }
    return kGranted;
  }
  for (const auto& login : user->logins)
    if (login.user == *client.user_name) return kGranted;
  log_message(kLogSocks, &client, "SocksV4 auth failed\n");
  return kRefused;
}

bool is_socks4a(const sockaddr_in& dest) {
  uint32_t a = ntohl(dest.sin_addr.s_addr);
  return (a & 0xffffff00u) == 0 && (a & 0xff) != 0;
}

uint8_t run_command(ClientRecord& client, sockaddr_in* reported) {
  switch (client.command) {
    case kCmdConnect:
      log_message(2, &client, "CONNECT request\n");
      return run_connect(client, reported) == 0 ? kGranted : kRefused;
    case kCmdBind:
      log_message(2, &client, "BIND request\n");
      return run_bind(client, reported, 0) == 0 ? kGranted : kRefused;
    default:
      log_message(kLogSocks, &client, "Unknown request\n");
      return kRefused;
  }
}

}  // namespace

int socks4_request(ClientRecord& client, int count) {
  if (client.auth_method != 0 && client.auth_method != 2) {
    log_message(kLogSocks, &client, "Unknown auth method for V4 proto : %d\n", client.auth_method);
    return 1;
  }
  uint8_t code = kGranted;
  int have = count;
  if (have < 8) {
    int n = recv_until(&client, client.client_socket, client.timeout_ms, client.buffer.get() + have,
                       client.buffer_size - have, 8 - have, 0);
    if (n >= 0) have += n;
    if (have < 8) {
      log_message(kLogSocket, &client, "Cant recv enouph data from socket\n");
      return 1;
    }
  }
  uint8_t* req = client.buffer.get();
  // Built aside and stored with the command: a re-read checks the pair.
  sockaddr_in dest{};
  std::memcpy(&dest.sin_port, req + 2, 2);
  std::memcpy(&dest.sin_addr.s_addr, req + 4, 4);
  client.set_request(req[1], dest);

  int id_length = text_until_nul(client, &have, 8);
  if (id_length < 0 && client.auth_method == 2) {
    log_message(kLogSocket, &client, "Cant recv enouph data from socket\n");
    return 1;
  }
  if (client.auth_method == 2) code = check_user_id(client, reinterpret_cast<char*>(req + 8));

  bool granted_before_name = code == kGranted;
  if (code == kGranted && is_socks4a(dest)) {
    // Without the end of the user id there is no telling where the name starts.
    int name_at = 8 + id_length + 1;
    int name_length = id_length < 0 ? -1 : text_until_nul(client, &have, name_at);
    if (id_length >= 0 && name_length < 0) {
      log_message(kLogSocket, &client, "Cant recv enough data from socket to get domain address\n");
      return 1;
    }
    std::string name;
    if (name_length >= 0)
      name.assign(reinterpret_cast<char*>(req + name_at), std::min<size_t>(name_length, kMaxText));
    uint32_t addr = 0;
    if (name_length >= 0 && platform::resolve_ipv4(name, &addr)) {
      dest.sin_addr.s_addr = addr;
    } else {
      log_message(kLogSocket, &client, "Can't determine inet address of '%s'\n", name.c_str());
      code = kRefused;
    }
  }
  if (granted_before_name) {
    char text[16];
    log_message(3, &client, "Requested Adress: %s:%d\n",
                platform::ipv4_text(dest.sin_addr.s_addr, text), platform::port_of(dest));
  }
  dest.sin_family = AF_INET;
  client.set_request(req[1], dest);
  if (code == kGranted && !request_allowed(client, client.dest_addr)) code = kRefused;
  sockaddr_in reported{};
  if (code == kGranted) code = run_command(client, &reported);
  if (send_socks_reply(client, client.client_socket, reported, code, 4) != 0) return 1;
  return code == kGranted ? 0 : 1;
}

}  // namespace tarvex
