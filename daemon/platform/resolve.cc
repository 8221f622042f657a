// Name lookups through the thread-safe resolver calls.
#include "daemon/platform/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace tarvex::platform {

// Looks up names and addresses with getaddrinfo and gethostbyaddr_r, which keep no result in
// static storage, so threads can call both functions at once. Each writes its output only after a
// successful lookup; on false the caller's value is unchanged.
bool resolve_ipv4(const std::string& name, uint32_t* addr_net) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr_net = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

namespace {

// The first address of the family the name has; none when it has none.
Endpoint first_of(const std::string& name, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
  Endpoint found;
  for (addrinfo* a = res; a && found.family() == 0; a = a->ai_next) {
    Endpoint e = Endpoint::from_sockaddr(a->ai_addr, a->ai_addrlen);
    // An IPv4-mapped answer is the IPv4 address, which the first lookup has.
    if (e.family() == family) found = e;
  }
  freeaddrinfo(res);
  return found;
}

}  // namespace

std::vector<Endpoint> resolve_addresses(const std::string& name, bool ipv6) {
  std::vector<Endpoint> out;
  uint32_t v4 = 0;
  if (resolve_ipv4(name, &v4)) out.push_back(Endpoint::ipv4(v4, 0));
  if (ipv6) {
    Endpoint e = first_of(name, AF_INET6);
    if (e.is_ipv6()) out.push_back(e);
  }
  return out;
}

bool reverse_lookup(const Endpoint& addr, HostNames* out) {
  std::vector<char> buf(2048);
  hostent he{};
  hostent* result = nullptr;
  int herr = 0;
  const uint32_t v4 = addr.ipv4_net();
  const Ipv6Bytes v6 = addr.ipv6_bytes();
  const void* key = addr.is_ipv6() ? static_cast<const void*>(v6.data()) : &v4;
  const socklen_t key_len = addr.is_ipv6() ? v6.size() : sizeof v4;
  const int family = addr.is_ipv6() ? AF_INET6 : AF_INET;
  for (;;) {
    int rc = gethostbyaddr_r(key, key_len, family, &he, buf.data(), buf.size(), &result, &herr);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    break;
  }
  out->official = he.h_name ? he.h_name : "";
  out->aliases.clear();
  for (char** a = he.h_aliases; a && *a; ++a) out->aliases.emplace_back(*a);
  return true;
}

}  // namespace tarvex::platform
