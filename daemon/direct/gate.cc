// The gate search: the local interface address that a BIND reports to its
// client.
#include "daemon/direct/gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "daemon/platform/ifaces.h"

namespace tarvex {

uint32_t gate_weight(uint32_t addr_net) {
  uint8_t b[4];
  std::memcpy(b, &addr_net, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

namespace {

bool covers(const GateRoute& r, uint32_t target_net) {
  uint64_t dest = ntohl(r.dest), target = ntohl(target_net);
  return dest <= target && target <= dest + uint32_t(~ntohl(r.mask));
}

uint32_t next_hop(const std::vector<GateRoute>& routes, uint32_t target) {
  uint32_t result = 0;
  auto def = std::find_if(routes.begin(), routes.end(), [](const auto& r) { return r.dest == 0; });
  if (def != routes.end()) result = def->gateway;
  uint32_t best = 0;
  for (const auto& r : routes) {
    if (gate_weight(r.dest) > gate_weight(best) && covers(r, target)) {
      result = r.gateway;
      best = r.dest;
    }
  }
  return result;
}

}  // namespace

int follow_gate(std::vector<GateRoute>& routes, const std::vector<uint32_t>& own, uint32_t* addr) {
  uint32_t target = *addr;
  for (int step = 0; step < kGateMaxSteps; ++step) {
    uint32_t previous = target;
    target = next_hop(routes, target);
    if (target == previous && target != 0) {
      auto loop = std::find_if(routes.begin(), routes.end(),
                               [&](const auto& r) { return r.gateway == target; });
      if (loop != routes.end()) routes.erase(loop);
    }
    if (target == 0 || std::find(own.begin(), own.end(), target) != own.end()) {
      *addr = target;
      return target != 0 ? 0 : 1;
    }
  }
  *addr = target;
  return 1;
}

int find_gate(uint32_t* addr_net) {
  std::vector<platform::Ipv4Interface> ifaces;
  if (!platform::list_ipv4_interfaces(&ifaces) || ifaces.empty()) return 1;
  std::vector<uint32_t> own;
  std::vector<GateRoute> iface_routes;
  for (const auto& i : ifaces) {
    own.push_back(i.addr_net);
    uint8_t last = static_cast<uint8_t>(ntohl(i.broadcast_net) & 0xff);
    if (i.has_broadcast && last != 255)
      iface_routes.push_back({i.broadcast_net, i.addr_net, 0xffffffffu});
  }
  std::vector<platform::Ipv4Route> table;
  if (!platform::read_ipv4_routes(ifaces, &table)) return 1;
  // Routes are searched newest first: the table backwards, then the
  // interface routes backwards.
  std::vector<GateRoute> routes;
  for (auto r = table.rbegin(); r != table.rend(); ++r)
    routes.push_back({r->dest_net, r->gateway_net, r->mask_net});
  for (auto r = iface_routes.rbegin(); r != iface_routes.rend(); ++r) routes.push_back(*r);
  return follow_gate(routes, own, addr_net);
}

}  // namespace tarvex
