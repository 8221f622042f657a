// The value forms every section shares.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "daemon/config/values.h"

namespace tarvex {
namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

// Leading blanks and one sign are taken, reading stops at the first other character, and no digits
// at all gives 0. Values beyond 32 bits stop at the nearest limit instead of wrapping: 99999999999
// gives INT32_MAX.
TEST(ParseNumber, ReadsAsTheStandardConversion) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"12x", 12},
      {"x12", 0},
      {"", 0},
      {"-5", -5},
      {"+7", 7},
      {" \t9", 9},
      {"--1", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.value) << c.text;
}

TEST(ParseNumber, ZeroOnlyWhenWrittenSo) {
  // Starts at -1 so that the 0 checked below must have been written by the parser.
  int32_t v = -1;
  EXPECT_TRUE(parse_number_zero_exact("0", &v));
  EXPECT_EQ(v, 0);
  // All of these would convert to 0, yet none is exactly "0", so they are refused.
  for (const char* bad : {"00", "x", "", "+0", "-0", "0x"}) {
    EXPECT_FALSE(parse_number_zero_exact(bad, &v)) << bad;
  }
  // A nonzero number may still have trailing text; the exact form is demanded for zero alone.
  EXPECT_TRUE(parse_number_zero_exact("7abc", &v));
  EXPECT_EQ(v, 7);
}

TEST(ParseAddressItem, Forms) {
  const struct {
    const char* text;
    const char* from;  // nullptr: not an item
    const char* to;
  } cases[] = {
      {"*", "0.0.0.0", "255.255.255.255"},
      {"10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
      {"10.0.0.0/255.255.0.0", "10.0.0.0", "10.0.255.255"},
      {"1.2.3.4/32", "1.2.3.4", "1.2.3.4"},
      {"1.2.3.4/255.255.255.255", "1.2.3.4", "1.2.3.4"},
      {"10.0.0.5/8", "10.0.0.0", "10.255.255.255"},
      {"0.0.0.0/1", "0.0.0.0", "127.255.255.255"},
      {"192.168.1.1-192.168.1.20", "192.168.1.1", "192.168.1.20"},
      {"192.168.1.20-192.168.1.1", "192.168.1.20", "192.168.1.1"},
      {"1.2.3.4", "1.2.3.4", "1.2.3.4"},
      {"1.2.3.4/0", nullptr, nullptr},
      {"1.2.3.4/33", nullptr, nullptr},
      {"1.2.3.4/x", nullptr, nullptr},
      {"255.255.255.255", nullptr, nullptr},
      {"1.2.3.4-255.255.255.255", nullptr, nullptr},
      {"host-1.example", nullptr, nullptr},
      {"gw*", nullptr, nullptr},
      {"1.2.3.4:80", nullptr, nullptr},
      {"x/8", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    AddressRange r;
    const bool ok = parse_address_item(c.text, &r);
    EXPECT_EQ(ok, c.from != nullptr) << c.text;
    // Testing c.from as well keeps ip from being handed a null pointer when a row that should be
    // refused is accepted.
    if (ok && c.from) {
      EXPECT_EQ(r.from, ip(c.from)) << c.text;
      EXPECT_EQ(r.to, c.to == std::string("255.255.255.255") ? 0xFFFFFFFFu : ip(c.to)) << c.text;
    }
  }
}

TEST(ParseAddressList, RangesAndPatternsGoToTheHead) {
  // Each list starts with one entry, so the checks can tell adding at the head from replacing or
  // appending.
  std::list<AddressRange> ranges{{1, 1}};
  std::list<HostPattern> names{{"old"}};
  const std::string tokens[] = {"10.0.0.0/8", "192.168.1.1-192.168.1.20", "*", "host-1.example",
                                "gw*"};
  ASSERT_TRUE(parse_address_list(tokens, &ranges, &names));
  // Three of the five tokens are ranges and two are patterns, which with the seeded entries makes
  // 4 and 3.
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges.front().from, 0u);  // "*", the last item, is first
  EXPECT_EQ(ranges.back().from, 1u);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.front().pattern, "gw*");
  EXPECT_EQ((++names.begin())->pattern, "host-1.example");

  for (const char* bad : {"10.0.0.1:80", "a/b", "1.2.3.4/33"}) {
    // A valid pattern stands before the bad item, so a parser that added entries as it went would
    // leave "gw" behind.
    const std::string one[] = {"gw", bad};
    EXPECT_FALSE(parse_address_list(one, &ranges, &names)) << bad;
  }
  EXPECT_EQ(names.size(), 3u);  // nothing added by a rejected list
  EXPECT_TRUE(parse_address_list({}, &ranges, &names));
}

// With ipv6 on: IPv6 items, an IPv4-mapped block read as the IPv4 one, and
// "*" holding both families; with it off, none of them.
TEST(ParseAddressItem, Ipv6Forms) {
  const auto v6 = [](const char* text) {
    return platform::Endpoint::ipv6(
        [&] {
          platform::Ipv6Bytes b{};
          uint32_t scope = 0;
          EXPECT_TRUE(platform::parse_ipv6(text, &b, &scope)) << text;
          return b;
        }(),
        0);
  };
  const auto v4 = [](const char* text) { return platform::Endpoint::ipv4(ip(text), 0); };
  const struct {
    const char* text;
    bool ok;
    std::vector<platform::Endpoint> inside, outside;
  } cases[] = {
      {"2001:db8::/32", true, {v6("2001:db8::"), v6("2001:db8:ffff::1")}, {v6("2001:db9::")}},
      {"2001:db8::5/127", true, {v6("2001:db8::4"), v6("2001:db8::5")}, {v6("2001:db8::6")}},
      {"::1", true, {v6("::1")}, {v6("::2"), v4("0.0.0.1")}},
      {"2001:db8::1-2001:db8::9", true, {v6("2001:db8::5")}, {v6("2001:db8::a")}},
      // Judged by the IPv4 rules: an IPv4-mapped block is the IPv4 block.
      {"::ffff:10.0.0.0/104", true, {v4("10.1.2.3")}, {v4("11.0.0.0"), v6("2001:db8::")}},
      {"::ffff:127.0.0.1", true, {v4("127.0.0.1")}, {v6("::1")}},
      {"*", true, {v4("1.2.3.4"), v6("2001:db8::1")}, {}},
      {"10.0.0.0/8", true, {v4("10.9.9.9")}, {v6("::ffff:11.0.0.1")}},
      {"2001:db8::/0", false, {}, {}},
      {"2001:db8::/129", false, {}, {}},
      {"2001:db8::/x", false, {}, {}},
      {"fe80::1%1", false, {}, {}},  // a scope names a way, not an address
      {"2001:db8::g", false, {}, {}},
      {"[2001:db8::1]", false, {}, {}},
  };
  for (const auto& c : cases) {
    AddressRange r;
    EXPECT_EQ(parse_address_item(c.text, &r, nullptr, true), c.ok) << c.text;
    for (const auto& e : c.inside) EXPECT_TRUE(range_covers(r, e)) << c.text;
    for (const auto& e : c.outside) EXPECT_FALSE(range_covers(r, e)) << c.text;
    if (std::string(c.text) != "*" && std::string(c.text) != "10.0.0.0/8") {
      std::string why;
      EXPECT_FALSE(parse_address_item(c.text, &r, &why)) << c.text;
      EXPECT_NE(why.find("only IPv4 addresses are read"), std::string::npos) << why;
    }
  }
}

TEST(ParseBindValue, Ipv6InBracketsOnlyWithIpv6) {
  platform::Endpoint e;
  ASSERT_TRUE(parse_bind_value("[::1]:1080", 0, &e, nullptr, true));
  EXPECT_EQ(platform::endpoint_string(e), "[::1]:1080");
  ASSERT_TRUE(parse_bind_value("[::]:0", 0, &e, nullptr, true));
  EXPECT_TRUE(e.is_ipv6() && e.is_zero());
  ASSERT_TRUE(parse_bind_value("1080", 0, &e, nullptr, true));
  EXPECT_EQ(platform::endpoint_string(e), "0.0.0.0:1080");
  for (const char* bad : {"::1:1080", "[::1]", "[::1]:", "[::1]:65536", "[x]:80", "[1.2.3.4]:80"})
    EXPECT_FALSE(parse_bind_value(bad, 0, &e, nullptr, true)) << bad;
  std::string why;
  EXPECT_FALSE(parse_bind_value("[::1]:1080", 0, &e, &why));
  EXPECT_EQ(why,
            "'[::1]:1080' is an IPv6 address; only IPv4 addresses are read (ipv6 on, on a line "
            "before, reads IPv6)");
}

// Unlike an address range, a reversed port range is refused. The pair 255-256 catches a comparison
// made in network byte order, where a little-endian machine would see 65280 and 1. Port 0 can't be
// written as a number, though "*" starts there.
TEST(ParsePortRange, Forms) {
  const struct {
    const char* text;
    bool ok;
    uint16_t from, to;
  } cases[] = {
      {"*", true, 0, 65535},       {"80", true, 80, 80},     {"65535", true, 65535, 65535},
      {"255-256", true, 255, 256}, {"256-255", false, 0, 0}, {"0", false, 0, 0},
      {"65536", false, 0, 0},      {"1-65536", false, 0, 0}, {"80-80", true, 80, 80},
      {"-80", false, 0, 0},        {"x", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint16_t from = 1, to = 1;
    EXPECT_EQ(parse_port_range(c.text, &from, &to), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(from, c.from) << c.text;
      EXPECT_EQ(to, c.to) << c.text;
    }
  }
}

TEST(ParseBindValue, Forms) {
  const struct {
    const char* text;
    int min_port;
    bool ok;
    const char* addr;
    uint16_t port;
  } cases[] = {
      {"1080", 0, true, "0.0.0.0", 1080},
      {"0", 0, true, "0.0.0.0", 0},
      {"0", 1, false, nullptr, 0},
      {"127.0.0.1:9000", 1, true, "127.0.0.1", 9000},
      {"65535", 1, true, "0.0.0.0", 65535},
      {"65536", 0, false, nullptr, 0},
      {"-1", 0, false, nullptr, 0},
      {"x", 0, false, nullptr, 0},
      {"bad:80", 0, false, nullptr, 0},
      {"255.255.255.255:80", 0, false, nullptr, 0},
      {"127.0.0.1:", 0, false, nullptr, 0},
      // The port must be digits only: the address alone is no port 127.
      {"127.0.0.1", 0, false, nullptr, 0},
      {"127.0.0.1:80x", 0, false, nullptr, 0},
      {"+80", 0, false, nullptr, 0},
      {"1080 ", 0, false, nullptr, 0},
  };
  for (const auto& c : cases) {
    platform::Endpoint addr;
    EXPECT_EQ(parse_bind_value(c.text, c.min_port, &addr), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(addr.ipv4_net(), ip(c.addr)) << c.text;
      EXPECT_EQ(addr.port(), c.port) << c.text;
    }
  }
}

// The product must fit in 32 signed bits: 2147483 seconds give 2147483000 ms, while 2147484 would
// give 2147484000, which is 353 above INT32_MAX.
TEST(ParseTimeout, SecondsIntoMilliseconds) {
  int32_t ms = 0;
  EXPECT_TRUE(parse_timeout_seconds("45", &ms));
  EXPECT_EQ(ms, 45000);
  EXPECT_TRUE(parse_timeout_seconds("2147483", &ms));
  EXPECT_EQ(ms, 2147483000);
  for (const char* bad : {"0", "-1", "x", "2147484"}) {
    EXPECT_FALSE(parse_timeout_seconds(bad, &ms)) << bad;
  }
}

TEST(EntryNames, FirstTenCharactersWithoutCase) {
  EXPECT_EQ(entry_name("upstream-main"), "upstream-m");
  // Both names cut to the same ten characters apart from case, so differences after the tenth
  // don't count.
  EXPECT_TRUE(names_agree("upstream-main", "UPSTREAM-MAINT"));
  // The shorter name has eight characters, and a mere prefix is no match.
  EXPECT_FALSE(names_agree("upstream", "upstream-m"));
  EXPECT_TRUE(iequals("TcpMap", "tcpmap"));
  // Here the full length counts, so a trailing blank makes the texts differ.
  EXPECT_FALSE(iequals("tcpmap", "tcpmap "));
}

}  // namespace
}  // namespace tarvex
