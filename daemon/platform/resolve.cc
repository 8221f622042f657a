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

bool reverse_lookup(uint32_t addr_net, HostNames* out) {
  std::vector<char> buf(2048);
  hostent he{};
  hostent* result = nullptr;
  int herr = 0;
  for (;;) {
    int rc = gethostbyaddr_r(&addr_net, sizeof addr_net, AF_INET, &he, buf.data(), buf.size(),
                             &result, &herr);
    // Doubles from 2048 bytes; after nine doublings the buffer is 1 MiB, and a further ERANGE
    // counts as failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    break;
  }
  // The strings in he point into buf, so they are copied before it goes.
  out->official = he.h_name ? he.h_name : "";
  out->aliases.clear();
  for (char** a = he.h_aliases; a && *a; ++a) out->aliases.emplace_back(*a);
  return true;
}

}  // namespace tarvex::platform
