// Thread-safe name lookups.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::platform {

// First IPv4 address of a name (getaddrinfo, AF_INET), network byte order.
bool resolve_ipv4(const std::string& name, uint32_t* addr_net);

struct HostNames {
  std::string official;
  std::vector<std::string> aliases;
};
// Reverse lookup of an IPv4 address (network byte order).
bool reverse_lookup(uint32_t addr_net, HostNames* out);

}  // namespace tarvex::platform
