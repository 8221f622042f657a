// The Socks section: next servers a request or a mapper may go through.
#include <arpa/inet.h>

#include <algorithm>
#include <vector>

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

// The host of a server as an address: dotted, with ipv6 an IPv6 one in
// brackets, or a name looked up once, now (its IPv4 address first; with
// ipv6 its IPv6 one when it has none).
bool server_host(const std::string& host, bool ipv6, platform::Endpoint* addr) {
  uint32_t ip = 0;
  if (parse_address(host, &ip)) {
    *addr = platform::Endpoint::ipv4(ip, 0);
    return true;
  }
  if (ipv6 && parse_bracketed_ipv6(host, addr)) return true;
  std::vector<platform::Endpoint> found = platform::resolve_addresses(host, ipv6);
  if (found.empty()) return false;
  *addr = found.front();
  return true;
}

// host[:port]; a host in brackets (with ipv6) holds an IPv6 address, whose
// colons are not the port's.
Reason parse_server(const std::string& text, bool ipv6, platform::Endpoint* addr) {
  std::string host = text;
  int32_t port = 1080;
  const size_t colon = text.rfind(':');
  const bool bracketed = ipv6 && !text.empty() && text.front() == '[';
  if (colon != std::string::npos && (!bracketed || colon > text.rfind(']'))) {
    host = text.substr(0, colon);
    port = parse_number(std::string_view(text).substr(colon + 1));
    if (port < 1 || port > 65535) return "the port of " + quoted(text) + " is not 1 to 65535";
  }
  if (!server_host(host, ipv6, addr)) {
    log_message(kLogConfig, nullptr, "Can't resolve socks server %s\n", host.c_str());
    return Reason::logged();
  }
  addr->set_port_net(htons(static_cast<uint16_t>(port)));
  return {};
}

}  // namespace

Reason socks_line(Reading& r, Tokens tokens) {
  if (tokens.size() < 4 || tokens.size() > 6)
    return "a next server is: name kind host[:port] methods [login [password]]; " +
           words_given(tokens.size());
  auto& servers = r.parsed.servers;
  if (std::any_of(servers.begin(), servers.end(),
                  [&](const SocksServer& s) { return names_agree(s.name, tokens[0]); })) {
    log_message(kLogConfig, nullptr, "Duplicate identifier\n");
    return Reason::logged();
  }
  SocksServer s;
  s.name = entry_name(tokens[0]);
  if (!parse_kind(tokens[1], &s.server_kind))
    return "the kind is socks5, socks4 or httpproxy, not " + quoted(tokens[1]);
  if (!parse_methods(tokens[3], &s.methods))
    return "the methods are 1 to 10 numbers 0 to 254 joined by commas, as 0,2";
  s.method_count = static_cast<int32_t>(s.methods.size());
  for (size_t i = 4; i < tokens.size(); ++i) {
    if (tokens[i].size() > kMaxCredentialLength)
      return "a login or password holds at most 255 characters";
  }
  if (tokens.size() > 4) s.login = tokens[4];
  if (tokens.size() > 5) s.password = tokens[5];
  // Looked up last, so that a line with a bad form costs no name lookup.
  if (Reason verdict = parse_server(tokens[2], r.parsed.global.ipv6, &s.server_addr);
      !verdict.accepted())
    return verdict;
  servers.push_front(std::move(s));
  return {};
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
