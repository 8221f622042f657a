// The host's IPv4 interfaces and its routing table, as the gate search of a
// BIND needs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

// Addresses in network byte order.
struct Ipv4Interface {
  std::string name;
  uint32_t addr_net = 0;
  uint32_t mask_net = 0;
  bool has_broadcast = false;
  uint32_t broadcast_net = 0;
  bool loopback = false;
};

struct Ipv4Route {
  uint32_t dest_net = 0;
  uint32_t gateway_net = 0;
  uint32_t mask_net = 0;
};

// Every IPv4 interface address (getifaddrs). false when the list cannot be had.
bool list_ipv4_interfaces(std::vector<Ipv4Interface>* out);

// Routes of the text of /proc/net/route, in table order. A route without a
// gateway (directly connected) gets the address of its interface as gateway,
// so that a search from gateway to gateway ends on a local address.
bool parse_proc_net_route(std::string_view text, const std::vector<Ipv4Interface>& ifaces,
                          std::vector<Ipv4Route>* out);

// The routing table: /proc/net/route, then the loopback networks, which Linux
// keeps in its local table and so are missing there.
bool read_ipv4_routes(const std::vector<Ipv4Interface>& ifaces, std::vector<Ipv4Route>* out);

}  // namespace tarvex::platform
