// The SOCKS4 and SOCKS4a request: user id check, name lookup, rules, reply.
#include <string>
#include <string_view>

#include "daemon/access/negotiate.h"
#include "daemon/access/rules.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/resolve.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"
#include "daemon/session/wire_reader.h"
#include "daemon/socks/request.h"
#include "daemon/socks/request_run.h"

namespace tarvex {

namespace {

constexpr uint8_t kGranted = kSocks4Granted;
constexpr uint8_t kRefused = kSocks4Rejected;
// Limit for the user id and the host name; longer text is cut, not refused, so 300 characters
// become the first 255.
constexpr size_t kMaxText = 255;
constexpr const char* kShort = "Cant recv enouph data from socket\n";
constexpr uint8_t kNoAuth = wire::to_byte(wire::Method::kNone);
constexpr uint8_t kPasswordAuth = wire::to_byte(wire::Method::kPassword);

uint8_t check_user_id(ClientRecord& client, std::string_view user_id) {
  client.set_user_name(std::string(user_id.substr(0, kMaxText)));
  auto user = client.get_user_entry();
  if (!user) return kRefused;
  if (user->extpasswordauth) {
    const sockaddr_in* addr = ext_client_address(client, "extpasswordauth");
    if (!addr) return kRefused;
    if (user->extpasswordauth(&client.auth_session, addr, client.own().user_name->c_str(),
                              nullptr) != 0) {
      log_message(kLogSocks, &client, "SocksV4 ext auth failed\n");
      return kRefused;
    }
    client.set_logged_in(std::nullopt);
    return kGranted;
  }
  if (accept_listed_login(client, *client.own().user_name, nullptr)) return kGranted;
  log_message(kLogSocks, &client, "SocksV4 auth failed\n");
  return kRefused;
}

uint8_t run_command(ClientRecord& client, platform::Endpoint* reported) {
  switch (client.own().command) {
    case kCmdConnect:
      log_message(kLogEvent, &client, "CONNECT request\n");
      return run_connect(client, reported) == 0 ? kGranted : kRefused;
    case kCmdBind:
      log_message(kLogEvent, &client, "BIND request\n");
      return run_bind(client, reported, SocksVersion::k4) == 0 ? kGranted : kRefused;
    default:
      log_message(kLogSocks, &client, "Unknown request\n");
      return kRefused;
  }
}

}  // namespace

int socks4_request(ClientRecord& client, WireReader& reader) {
  if (client.own().auth_method != kNoAuth && client.own().auth_method != kPasswordAuth) {
    log_message(kLogSocks, &client, "Unknown auth method for V4 proto : %d\n",
                client.own().auth_method);
    return 1;
  }
  uint8_t code = kGranted;
  if (!reader.fill(8)) {
    log_message(kLogSocket, &client, kShort);
    return 1;
  }
  wire::Socks4Request request;
  auto decode = [&request](wire::Bytes in) { return wire::decode_socks4_request(in, &request); };
  (void)decode(reader.data());  // the fixed fields, whether or not the id has ended
  // Built aside and stored with the command: a re-read checks the pair.
  platform::Endpoint dest = platform::Endpoint::ipv4(request.ipv4, request.port);
  client.set_request(request.command, dest);

  wire::Parse p = reader.read(decode);
  if (!p.is_done()) {
    // A user id that does not end within the buffer (or before the client
    // stops sending) has no request behind it: none is carried out, and
    // nothing of it reaches a destination.
    log_message(kLogSocket, &client, kShort);
    if (client.own().auth_method == kPasswordAuth) return 1;
    code = kRefused;
  }
  size_t used = p.size;
  if (code == kGranted && client.own().auth_method == kPasswordAuth)
    code = check_user_id(client, request.user_id);

  bool granted_before_name = code == kGranted;
  if (code == kGranted && request.names_host()) {
    std::string_view name;
    wire::Parse n = reader.read(
        [&name, used](wire::Bytes in) { return wire::decode_nul_text(in.subspan(used), &name); });
    if (!n.is_done()) {
      log_message(kLogSocket, &client, "Cant recv enough data from socket to get domain address\n");
      return 1;
    }
    used += n.size;
    std::string host(name.substr(0, kMaxText));
    uint32_t addr = 0;
    if (platform::resolve_ipv4(host, &addr)) {
      dest = platform::Endpoint::ipv4(addr, request.port);
    } else {
      log_message(kLogSocket, &client, "Can't determine inet address of '%s'\n", host.c_str());
      code = kRefused;
    }
  }
  if (granted_before_name) {
    char text[platform::kEndpointTextSize];
    log_message(kLogDetail, &client, "Requested Adress: %s:%d\n", platform::host_text(dest, text),
                platform::port_of(dest));
  }
  reader.take(used);
  reader.keep_for_relay();
  client.set_request(request.command, dest);
  if (code == kGranted && request.command == kCmdConnect && refused_as_this_host(client, dest))
    code = kRefused;
  if (code == kGranted && !request_allowed(client, client.own().dest_addr)) code = kRefused;
  platform::Endpoint reported{};
  if (code == kGranted) code = run_command(client, &reported);
  if (send_socks_reply(client, client.client_socket, reported, code,
                       version_byte(SocksVersion::k4)) != 0)
    return 1;
  return code == kGranted ? 0 : 1;
}

}  // namespace tarvex
