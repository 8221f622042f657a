// Endpoints of either family: how they are read, made, compared and written.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "daemon/platform/endpoint.h"

namespace tarvex::platform {
namespace {

// Drops the scope; tests that need one pass it to Endpoint::ipv6 themselves.
Ipv6Bytes v6(const char* text) {
  Ipv6Bytes b{};
  uint32_t scope = 0;
  EXPECT_TRUE(parse_ipv6(text, &b, &scope)) << text;
  return b;
}

TEST(Endpoint, TextsOfBothFamilies) {
  // The three texts are the address alone, the address with its port, and the host form without a
  // port. IPv6 gets brackets in the last two, and a scope stays inside them. Addresses and ports
  // go in as network byte order, hence the htons.
  const struct {
    Endpoint e;
    const char* address;
    const char* endpoint;
    const char* host;
  } cases[] = {
      {Endpoint::ipv4(inet_addr("192.0.2.7"), htons(1080)), "192.0.2.7", "192.0.2.7:1080",
       "192.0.2.7"},
      {Endpoint(), "0.0.0.0", "0.0.0.0:0", "0.0.0.0"},
      {Endpoint::ipv6(v6("2001:db8::1"), htons(443)), "2001:db8::1", "[2001:db8::1]:443",
       "[2001:db8::1]"},
      {Endpoint::ipv6(v6("::1"), htons(1)), "::1", "[::1]:1", "[::1]"},
      {Endpoint::ipv6(v6("fe80::1"), 0, 999999), "fe80::1%999999", "[fe80::1%999999]:0",
       "[fe80::1%999999]"},
      // The longest text of all fits.
      {Endpoint::ipv6(v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"), htons(65535)),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]:65535",
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_string(c.e), c.address);
    EXPECT_EQ(endpoint_string(c.e), c.endpoint);
    // host_text writes into the caller's buffer. The longest row needs 39 characters for the
    // address and two for the brackets, plus the terminator.
    char buf[kEndpointTextSize];
    EXPECT_STREQ(host_text(c.e, buf), c.host);
  }
}

TEST(Endpoint, AnIpv6AddressHoldingAnIpv4OneIsThatOne) {
  const struct {
    const char* text;
    const char* ipv4;  // null: stays IPv6
  } cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::10.1.2.3", "10.1.2.3"},  // IPv4-compatible
      {"::1", nullptr},            // loopback, not 0.0.0.1
      {"::", nullptr},
      {"::ffff:0:10.1.2.3", nullptr},  // IPv4-translated: an IPv6 address
      {"64:ff9b::10.1.2.3", nullptr},
  };
  for (const auto& c : cases) {
    // The conversion happens while the endpoint is made, so the family, the port and the socket
    // address length all have to be those of IPv4 afterwards.
    Endpoint e = Endpoint::ipv6(v6(c.text), htons(80));
    EXPECT_EQ(e.is_ipv4(), c.ipv4 != nullptr) << c.text;
    if (c.ipv4) {
      EXPECT_EQ(e.ipv4_net(), inet_addr(c.ipv4)) << c.text;
      EXPECT_EQ(e.port(), 80u) << c.text;
      EXPECT_EQ(e.sa_len(), sizeof(sockaddr_in)) << c.text;
    }
  }
  // So is what a dual-stack socket would report for an IPv4 peer.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(9);
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &mapped.sin6_addr);
  Endpoint e = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  EXPECT_EQ(endpoint_string(e), "192.0.2.1:9");
}

TEST(Endpoint, ComparesFamilyAddressScopeAndPort) {
  // Equality covers the port, while same_address leaves it out but still tells scope 3 from no
  // scope.
  const Endpoint a = Endpoint::ipv6(v6("2001:db8::1"), htons(1));
  EXPECT_EQ(a, Endpoint::ipv6(v6("2001:db8::1"), htons(1)));
  EXPECT_FALSE(a == Endpoint::ipv6(v6("2001:db8::1"), htons(2)));
  EXPECT_TRUE(a.same_address(Endpoint::ipv6(v6("2001:db8::1"), htons(2))));
  EXPECT_FALSE(a.same_address(Endpoint::ipv6(v6("2001:db8::1"), htons(1), 3)));
  // ::1 and 0.0.0.1 share their last bytes, not their address.
  EXPECT_FALSE(Endpoint::ipv6(v6("::1"), 0).same_address(Endpoint::ipv4(htonl(1), 0)));
  AddressLess less;
  EXPECT_TRUE(less(Endpoint::ipv4(inet_addr("10.0.0.1"), 0), Endpoint::ipv6(v6("::1"), 0)));
  // An ordering for sorted containers must never put an element before itself.
  EXPECT_FALSE(less(a, a));
  EXPECT_TRUE(Endpoint::ipv6(v6("::"), 0).is_zero());
  // A port alone is enough to make an endpoint non-zero.
  EXPECT_FALSE(Endpoint::ipv6(v6("::"), htons(1)).is_zero());
}

TEST(Endpoint, ParsesIpv6TextsAndBlocks) {
  Ipv6Bytes b{};
  // Starting from 7 shows that the 12 expected below was really written by the parser.
  uint32_t scope = 7;
  for (const char* bad :
       {"", "1.2.3.4", "2001:db8::1::2", "[::1]", "::1%", "::1%no-such-if0", "2001:db8::g"}) {
    EXPECT_FALSE(parse_ipv6(bad, &b, &scope)) << bad;
  }
  EXPECT_TRUE(parse_ipv6("fe80::1%12", &b, &scope));
  EXPECT_EQ(scope, 12u);
  EXPECT_TRUE(ipv6_link_local(b));
  // Link-local is fe80::/10. fec0 differs from fe80 in the tenth bit, so it falls just outside.
  EXPECT_FALSE(ipv6_link_local(v6("fec0::1")));

  Ipv6Bytes first{}, last{};
  // A prefix of 32 keeps 2001:db8 and clears the rest for the first address or fills it with ones
  // for the last, so the ffff and the 1 given here do not matter.
  ipv6_block(v6("2001:db8:ffff::1"), 32, &first, &last);
  EXPECT_EQ(first, v6("2001:db8::"));
  EXPECT_EQ(last, v6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_TRUE(ipv6_within(v6("2001:db8:1::"), first, last));
  // 2001:db9:: is the address right after the last one of the block.
  EXPECT_FALSE(ipv6_within(v6("2001:db9::"), first, last));
  // A prefix of 127 ends inside the last byte and leaves one free bit, hence a block of two
  // addresses.
  ipv6_block(v6("2001:db8::1"), 127, &first, &last);
  EXPECT_EQ(first, v6("2001:db8::"));
  EXPECT_EQ(last, v6("2001:db8::1"));
}

}  // namespace
}  // namespace tarvex::platform
