// Thread-safe name lookups.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/platform/endpoint.h"

namespace tarvex::platform {

// First IPv4 address of a name (getaddrinfo, AF_INET), network byte order.
bool resolve_ipv4(const std::string& name, uint32_t* addr_net);
// The addresses a name leads to, port 0, in the order they are tried: its
// first IPv4 address, and with ipv6 its first IPv6 address after it (a
// link-local one with the scope the lookup gave). Empty when it has none.
std::vector<Endpoint> resolve_addresses(const std::string& name, bool ipv6);

struct HostNames {
  std::string official;
  std::vector<std::string> aliases;
};
// Reverse lookup of an address.
bool reverse_lookup(const Endpoint& addr, HostNames* out);

}  // namespace tarvex::platform
