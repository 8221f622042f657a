// The search for the local address on the way to a host, from gateway to
// gateway through the routing table: the address a BIND reports.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

// Addresses in network byte order.
struct GateRoute {
  uint32_t dest = 0;
  uint32_t gateway = 0;
  uint32_t mask = 0;
};

// Gateways may form a cycle; the search gives up after this many steps.
constexpr int kGateMaxSteps = 64;

// Follows routes (searched front first; a route whose gateway leads back to
// its own target is dropped from it) from *addr until it reaches 0 or one of
// own. Puts the result in *addr; 0 when it is a local address, 1 when the
// search ended on 0 or ran out of steps.
int follow_gate(std::vector<GateRoute>& routes, const std::vector<uint32_t>& own, uint32_t* addr);

// The four bytes of an address, as they lie in network order, read as a
// little-endian word: the order in which the gate search weighs destinations
// and the number its log lines print.
uint32_t gate_weight(uint32_t addr_net);

// Replaces addr_net by the local interface address on the way to it, from
// the interfaces and the routing table; 0 or 1.
[[nodiscard]] int find_gate(uint32_t* addr_net);

}  // namespace tarvex
