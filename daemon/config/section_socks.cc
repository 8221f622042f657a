// The Socks section: next servers a request or a mapper may go through.
#include <arpa/inet.h>

#include <algorithm>

#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"
#include "daemon/platform/resolve.h"

namespace tarvex {
namespace {

// SOCKS5 username/password authentication sends each length in one byte, so neither the login nor
// the password can be longer.
constexpr size_t kMaxCredentialLength = 255;

bool parse_kind(std::string_view text, uint8_t* kind) {
  if (iequals(text, "socks5")) {
    *kind = kServerSocks5;
  } else if (iequals(text, "socks4")) {
    *kind = kServerSocks4;
  } else if (iequals(text, "httpproxy")) {
    *kind = kServerHttpProxy;
  } else {
    return false;
  }
  return true;
}

// host[:port]; a host that is no dotted address is looked up once, now.
bool parse_server(const std::string& text, sockaddr_in* addr) {
  std::string host = text;
  int32_t port = 1080;
  // Splits at the last colon: "proxy:3128" gives host "proxy" and port 3128, while plain "proxy"
  // keeps 1080, the customary SOCKS port. The range check also makes the later cast to uint16_t
  // lossless.
  if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = parse_number(std::string_view(text).substr(colon + 1));
    if (port < 1 || port > 65535) return false;
  }
  uint32_t ip = 0;
  if (!parse_address(host, &ip) && !platform::resolve_ipv4(host, &ip)) {
    log_message(kLogConfig, nullptr, "Can't resolve socks server %s\n", host.c_str());
    return false;
  }
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  addr->sin_addr.s_addr = ip;
  return true;
}

}  // namespace

// A line reads: name, kind, host with optional port, methods, then an optional login and password.
// The server joins the list only after every part was accepted.
int socks_line(Reading& r, Tokens tokens) {
  if (tokens.size() < 4 || tokens.size() > 6) return 1;
  auto& servers = r.parsed.servers;
  if (std::any_of(servers.begin(), servers.end(),
                  [&](const SocksServer& s) { return names_agree(s.name, tokens[0]); })) {
    log_message(kLogConfig, nullptr, "Duplicate identifier\n");
    return 1;
  }
  SocksServer s;
  s.name = entry_name(tokens[0]);
  if (!parse_kind(tokens[1], &s.server_kind)) return 1;
  if (!parse_methods(tokens[3], &s.methods)) return 1;
  // Kept equal to the size of methods; code that changes the list later has to update both.
  s.method_count = static_cast<int32_t>(s.methods.size());
  // Covers the login and the password, whichever are present; with four tokens the loop does not
  // run.
  for (size_t i = 4; i < tokens.size(); ++i) {
    if (tokens[i].size() > kMaxCredentialLength) return 1;
  }
  if (tokens.size() > 4) s.login = tokens[4];
  if (tokens.size() > 5) s.password = tokens[5];
  // Looked up last, so that a line with a bad form costs no name lookup.
  if (!parse_server(tokens[2], &s.server_addr)) return 1;
  // Added at the head without moving the other nodes, so pointers that rules already hold to
  // earlier servers stay valid.
  servers.push_front(std::move(s));
  return 0;
}

// Compares the whole name, where names_agree cuts the reference first. A server entered as
// "proxyserver-a" is stored as "proxyserve", so only that short form finds it here; the full name
// gives nullptr. The result points into the list and lives as long as its node.
const SocksServer* find_server_exact(const std::list<SocksServer>& servers, std::string_view name) {
  for (const SocksServer& s : servers) {
    if (iequals(s.name, name)) return &s;
  }
  return nullptr;
}

}  // namespace tarvex
