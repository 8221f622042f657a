// Thread-safe name lookups.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::platform {

// First IPv4 address of a name (getaddrinfo, AF_INET), network byte order.
bool resolve_ipv4(const std::string& name, uint32_t* addr_net);
// The same, giving up after limit_ms: a lookup that takes longer finishes by
// itself on a thread of its own, and its answer is dropped.
bool resolve_ipv4_within(const std::string& name, uint32_t* addr_net, int limit_ms);

struct HostNames {
  std::string official;
  std::vector<std::string> aliases;
};
// Reverse lookup of an IPv4 address (network byte order).
bool reverse_lookup(uint32_t addr_net, HostNames* out);

}  // namespace tarvex::platform
