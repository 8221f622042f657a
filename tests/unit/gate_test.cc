// The gate search of BIND and the routing table it reads.
#include "daemon/direct/gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/platform/ifaces.h"

namespace tarvex {
namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

// inet_ntoa writes to a static buffer that the next call overwrites; the std::string returned here
// is a copy, so earlier results stay intact.
std::string dotted(uint32_t a) {
  in_addr in{a};
  return inet_ntoa(in);
}

GateRoute route(const char* dest, const char* gw, const char* mask) {
  return {ip(dest), ip(gw), ip(mask)};
}

TEST(GateWeight, ReadsTheBytesInNetworkOrderAsLittleEndian) {
  EXPECT_EQ(gate_weight(ip("10.0.0.5")), 5u * (1u << 24) + 10u);
  EXPECT_EQ(static_cast<int32_t>(gate_weight(ip("192.0.2.2"))), 33685696);
}

// A result of 0 means the search ended at an address of this host, 1 that it did not. The gate is
// what must be left in the address either way, so failures are pinned too.
struct GateCase {
  const char* name;
  std::vector<GateRoute> routes;
  const char* target;
  int result;
  const char* gate;
};

class FollowGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(FollowGate, FindsTheLocalAddress) {
  const GateCase& c = GetParam();
  // The search drops routes from the list it is given, and the parameter is const, so each case
  // hands over a copy.
  std::vector<GateRoute> routes = c.routes;
  std::vector<uint32_t> own = {ip("127.0.0.1"), ip("192.0.2.2"), ip("10.9.0.1")};
  uint32_t addr = ip(c.target);
  EXPECT_EQ(follow_gate(routes, own, &addr), c.result) << c.name;
  EXPECT_EQ(dotted(addr), c.gate) << c.name;
}

const GateRoute kDefault = route("0.0.0.0", "192.0.2.1", "0.0.0.0");
const GateRoute kLan = route("192.0.2.0", "192.0.2.2", "255.255.255.0");
const GateRoute kLoop = route("127.0.0.0", "127.0.0.1", "255.0.0.0");

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowGate,
    ::testing::Values(
        GateCase{"directly connected", {kLan, kDefault}, "192.0.2.7", 0, "192.0.2.2"},
        GateCase{"through the default gateway", {kLan, kDefault}, "198.51.100.4", 0, "192.0.2.2"},
        GateCase{"loopback", {kLoop, kLan, kDefault}, "127.0.0.1", 0, "127.0.0.1"},
        GateCase{"no route at all", {}, "198.51.100.4", 1, "0.0.0.0"},
        GateCase{"default gateway unreachable", {kDefault}, "198.51.100.4", 1, "0.0.0.0"},
        // The weight that picks the route reads the last octet as the
        // highest: 10.0.1.0 outweighs 10.0.0.0 whatever the masks are.
        GateCase{"heavier destination wins",
                 {route("10.0.0.0", "192.0.2.9", "255.0.0.0"),
                  route("10.0.1.0", "10.9.0.1", "255.255.255.0"), kLan},
                 "10.0.1.3",
                 0,
                 "10.9.0.1"},
        // A route whose gateway is its own target is dropped, and the
        // search goes on with what is left.
        GateCase{"route back to the target dropped",
                 {route("10.5.0.0", "10.5.0.9", "255.255.0.0"), kLan, kDefault},
                 "10.5.0.9",
                 0,
                 "192.0.2.2"},
        // Two gateways that lead to each other: the step bound ends it.
        GateCase{"cycle of gateways",
                 {route("10.1.0.0", "10.2.0.1", "255.255.0.0"),
                  route("10.2.0.0", "10.1.0.1", "255.255.0.0")},
                 "10.1.0.5",
                 1,
                 "10.1.0.1"}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "no route
      // at all" becomes no_route_at_all. Two cases must not end up with the same name.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(ProcNetRoute, DirectRoutesGetTheirInterfaceAddress) {
  // Each address is the hex of its raw 32-bit value: on a little-endian host 010200C0 holds the
  // bytes C0 00 02 01, which is 192.0.2.1. The heading and the broken line yield no route, which
  // leaves three.
  const char* text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
      "broken line\n";
  std::vector<platform::Ipv4Interface> ifaces(1);
  ifaces[0].name = "eth0";
  ifaces[0].addr_net = ip("192.0.2.2");
  std::vector<platform::Ipv4Route> routes;
  ASSERT_TRUE(platform::parse_proc_net_route(text, ifaces, &routes));
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(dotted(routes[0].dest_net), "0.0.0.0");
  EXPECT_EQ(dotted(routes[0].gateway_net), "192.0.2.1");
  EXPECT_EQ(dotted(routes[1].dest_net), "192.0.2.0");
  // The table has gateway 00000000 for this route; the parser fills in eth0's own address, which
  // follow_gate can then recognise as the end of its search.
  EXPECT_EQ(dotted(routes[1].gateway_net), "192.0.2.2");
  EXPECT_EQ(dotted(routes[1].mask_net), "255.255.255.0");
  // An interface without an IPv4 address leaves the gateway empty.
  EXPECT_EQ(dotted(routes[2].dest_net), "10.0.0.0");
  EXPECT_EQ(routes[2].gateway_net, 0u);
}

TEST(FindGate, LoopbackIsItsOwnGate) {
  uint32_t addr = ip("127.0.0.1");
  ASSERT_EQ(find_gate(&addr), 0);
  EXPECT_EQ(dotted(addr), "127.0.0.1");
}

}  // namespace
}  // namespace tarvex
