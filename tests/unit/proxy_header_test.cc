// The PROXY protocol header: the byte forms Debian's haproxy 2.6 sends
// (send-proxy, send-proxy-v2, its health checks, a dual-stack frontend, the
// crc32c and unique-id records), hand-made forms of the other families, and
// malformed ones, each judged with exactly the header's length.
#include "daemon/wire/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::wire {
namespace {

using namespace std::string_literals;

Bytes bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: signature, version and command, family, the body's
// length and the body.
std::string v2(uint8_t version_command, uint8_t family, const std::string& body) {
  return kSignature + static_cast<char>(version_command) + static_cast<char>(family) +
         static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xff) + body;
}

// "1.2.3.4:80" or "[::1]:80"; "-" for an address the header does not give.
std::string text(const Address& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.type == AddressType::kIpv4 && a.ipv4 == 0 && a.port == 0) return "-";
  if (a.type == AddressType::kIpv4) {
    inet_ntop(AF_INET, &a.ipv4, buf, sizeof buf);
    return buf + ":"s + std::to_string(ntohs(a.port));
  }
  inet_ntop(AF_INET6, a.ipv6.data(), buf, sizeof buf);
  return "["s + buf + "]:" + std::to_string(ntohs(a.port));
}

// Haproxy's captured bytes, each with what came after it on the wire.
const std::string kHaproxyV1Tcp4 = "PROXY TCP4 127.0.0.1 127.0.0.1 50000 41001\r\n";
const std::string kHaproxyV2Tcp4 =
    unhex("0d0a0d0a000d0a515549540a2111000c7f0000017f000001c3cba02c");
const std::string kHaproxyV2Tcp6 = unhex(
    "0d0a0d0a000d0a515549540a21210024000000000000000000000000000000010000000000000000000000000000"
    "0001de4ea02d");
// A dual-stack frontend ([::]:port v4v6) relaying an IPv4 client.
const std::string kHaproxyV2Mapped = unhex(
    "0d0a0d0a000d0a515549540a2121002400000000000000000000ffff7f00000100000000000000000000ffff7f00"
    "0001a5baa02e");
// A health check of a server with send-proxy-v2: LOCAL, no addresses.
const std::string kHaproxyV2Check = unhex("0d0a0d0a000d0a515549540a20000000");
// proxy-v2-options crc32c,unique-id: two records after the addresses.
const std::string kHaproxyV2Records = unhex(
    "0d0a0d0a000d0a515549540a2111003f7f0000017f000001c3cca02c0300046e70c4ef05002937463030303030"
    "313a433343435f37463030303030313a413032435f36423339374446355f30303030");

Parse decode(Bytes b) {
  ProxyHeader h;
  return decode_proxy_header(b, &h);
}

// Done at its own length however much follows; every beginning wants more,
// and never more than the message.
void expect_framed(const std::string& message) {
  const Parse whole = decode(bytes(message));
  ASSERT_TRUE(whole.is_done()) << testing::PrintToString(message);
  ASSERT_EQ(whole.size, message.size());
  for (size_t n = 0; n < message.size(); ++n) {
    const Parse part = decode(bytes(message.substr(0, n)));
    EXPECT_TRUE(part.needs_more()) << n << " of " << testing::PrintToString(message);
    EXPECT_GT(part.size, n);
    EXPECT_LE(part.size, message.size());
  }
  EXPECT_EQ(decode(bytes(message + "\x05\x01\x00"s)), whole);
}

TEST(ProxyHeader, DecodesWhatBalancersSend) {
  const std::string max6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  struct Case {
    std::string in;
    uint8_t version;
    ProxyCommand command;
    ProxyFamily family;
    std::string source, destination;
  } cases[] = {
      {kHaproxyV1Tcp4, 1, ProxyCommand::kProxy, ProxyFamily::kTcp4, "127.0.0.1:50000",
       "127.0.0.1:41001"},
      {"PROXY TCP6 ::1 ::1 44652 41002\r\n", 1, ProxyCommand::kProxy, ProxyFamily::kTcp6,
       "[::1]:44652", "[::1]:41002"},
      {"PROXY TCP6 ::ffff:127.0.0.1 ::ffff:127.0.0.1 34952 41003\r\n", 1, ProxyCommand::kProxy,
       ProxyFamily::kTcp6, "127.0.0.1:34952", "127.0.0.1:41003"},
      {"PROXY TCP6 2001:DB8::A:1 0:0:0:0:0:0:0:1 443 1080\r\n", 1, ProxyCommand::kProxy,
       ProxyFamily::kTcp6, "[2001:db8::a:1]:443", "[::1]:1080"},
      {"PROXY TCP4 0.0.0.0 255.255.255.255 65535 0\r\n", 1, ProxyCommand::kProxy,
       ProxyFamily::kTcp4, "0.0.0.0:65535", "255.255.255.255:0"},
      // The longest lines there are: 104 and 107 bytes.
      {"PROXY TCP6 " + max6 + " " + max6 + " 65535 65535\r\n", 1, ProxyCommand::kProxy,
       ProxyFamily::kTcp6, "[" + max6 + "]:65535", "[" + max6 + "]:65535"},
      {"PROXY UNKNOWN " + max6 + " " + max6 + " 65535 65535\r\n", 1, ProxyCommand::kLocal,
       ProxyFamily::kUnspecified, "-", "-"},
      {"PROXY UNKNOWN\r\n", 1, ProxyCommand::kLocal, ProxyFamily::kUnspecified, "-", "-"},
      {"PROXY UNKNOWN anything\0at all\r\n"s, 1, ProxyCommand::kLocal, ProxyFamily::kUnspecified,
       "-", "-"},
      {kHaproxyV2Tcp4, 2, ProxyCommand::kProxy, ProxyFamily::kTcp4, "127.0.0.1:50123",
       "127.0.0.1:41004"},
      {kHaproxyV2Tcp6, 2, ProxyCommand::kProxy, ProxyFamily::kTcp6, "[::1]:56910", "[::1]:41005"},
      {kHaproxyV2Mapped, 2, ProxyCommand::kProxy, ProxyFamily::kTcp6, "127.0.0.1:42426",
       "127.0.0.1:41006"},
      {kHaproxyV2Records, 2, ProxyCommand::kProxy, ProxyFamily::kTcp4, "127.0.0.1:50124",
       "127.0.0.1:41004"},
      {kHaproxyV2Check, 2, ProxyCommand::kLocal, ProxyFamily::kUnspecified, "-", "-"},
      // LOCAL ignores its family and body.
      {v2(0x20, 0xff, "\x01\x02\x03"), 2, ProxyCommand::kLocal, ProxyFamily::kUnspecified, "-",
       "-"},
      // Families and transports that name no TCP client stand for LOCAL.
      {v2(0x21, 0x00, ""), 2, ProxyCommand::kLocal, ProxyFamily::kUnspecified, "-", "-"},
      {v2(0x21, 0x00, "junk"), 2, ProxyCommand::kLocal, ProxyFamily::kUnspecified, "-", "-"},
      {v2(0x21, 0x31, std::string(216, '\0')), 2, ProxyCommand::kLocal, ProxyFamily::kUnspecified,
       "-", "-"},
      {v2(0x21, 0x12, kHaproxyV2Tcp4.substr(16)), 2, ProxyCommand::kLocal,
       ProxyFamily::kUnspecified, "-", "-"},
      {v2(0x21, 0x10, kHaproxyV2Tcp4.substr(16)), 2, ProxyCommand::kLocal,
       ProxyFamily::kUnspecified, "-", "-"},
      // Records up to the largest body, an empty record last.
      {v2(0x21, 0x11,
          kHaproxyV2Tcp4.substr(16) + "\x04\x01\xee"s + std::string(494, 'n') + "\xe0\x00\x00"s),
       2, ProxyCommand::kProxy, ProxyFamily::kTcp4, "127.0.0.1:50123", "127.0.0.1:41004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    ProxyHeader h;
    ASSERT_EQ(decode_proxy_header(bytes(c.in + "\x05\x01\x00"s), &h), Parse::done(c.in.size()));
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.command, c.command);
    EXPECT_EQ(h.family, c.family);
    EXPECT_EQ(text(h.source), c.source);
    EXPECT_EQ(text(h.destination), c.destination);
    expect_framed(c.in);
  }
  EXPECT_EQ(kHaproxyV2Records.size(), kProxyV2FixedPart + 63);
}

TEST(ProxyHeader, RefusesWhatIsNotExact) {
  const std::string tcp4 = kHaproxyV2Tcp4.substr(16);
  const std::string good_line = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2";
  const std::string cases[] = {
      // Not a PROXY header at all: a client that speaks SOCKS or HTTP at once.
      "\x05\x01\x00"s,
      "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s,
      "GET / HTTP/1.1\r\n",
      "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n",
      "PROXY\r\n",
      // Version 1 lines a byte off.
      good_line + "\n",
      good_line + "\rX",
      good_line + " \r\n",
      "PROXY  TCP4 1.2.3.4 5.6.7.8 1 2\r\n",
      "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n",
      "PROXY TCP4 1.2.3.4\t5.6.7.8 1 2\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n",
      "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n",
      "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n",
      "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 00 2\r\n",
      "PROXY TCP4 ::1 ::1 1 2\r\n",
      "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n",
      "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n",
      "PROXY TCP6 1::2::3 ::1 1 2\r\n",
      "PROXY TCP6 ::ffff:01.2.3.4 ::1 1 2\r\n",
      "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n",
      "PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n",
      "PROXY UNKNOWNX\r\n",
      "PROXY UNKNOWN \n\r\n",
      // No CR LF within 107 bytes: the CR the 107th byte, or none at all.
      "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
      "PROXY UNKNOWN " + std::string(200, 'x'),
      // Version 2 a field off.
      kSignature.substr(0, 11) + "\x0b"s,
      v2(0x11, 0x11, tcp4),
      v2(0x31, 0x11, tcp4),
      v2(0x22, 0x11, tcp4),
      v2(0x2f, 0x00, ""),
      v2(0x21, 0x41, tcp4),
      v2(0x21, 0x13, tcp4),
      v2(0x21, 0x11, tcp4.substr(0, 11)),
      v2(0x21, 0x21, std::string(35, '\0')),
      v2(0x21, 0x31, std::string(215, '\0')),
      // Records that do not fill the body exactly.
      v2(0x21, 0x11, tcp4 + "\x04\x00"s),
      v2(0x21, 0x11, tcp4 + "\x04\x00\x02x"s),
      v2(0x21, 0x11, tcp4 + "\x04\x00\x00\x05"s),
      // A body over the cap, judged from the fixed part alone.
      v2(0x21, 0x11, tcp4 + "\x04\x01\xf2"s + std::string(498, 'n')).substr(0, 16),
      v2(0x20, 0x00, std::string(kProxyV2MaxBody + 1, '\0')).substr(0, 16),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_TRUE(decode(bytes(c)).is_malformed());
    // Whatever follows cannot mend it.
    EXPECT_TRUE(decode(bytes(c + "\r\n" + std::string(600, '\0'))).is_malformed());
  }
}

TEST(ProxyHeader, AsksForWhatIsMissing) {
  struct Case {
    std::string in;
    Parse parse;
  } cases[] = {
      {"", Parse::more(1)},
      {"PRO", Parse::more(4)},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r", Parse::more(32)},
      {"PROXY UNKNOWN " + std::string(91, 'x'), Parse::more(106)},
      {"PROXY UNKNOWN " + std::string(91, 'x') + "\r", Parse::more(107)},
      {kSignature.substr(0, 5), Parse::more(16)},
      {kSignature, Parse::more(16)},
      {kHaproxyV2Tcp4.substr(0, 16), Parse::more(28)},
      {kHaproxyV2Records.substr(0, 40), Parse::more(79)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(bytes(c.in)), c.parse) << testing::PrintToString(c.in);
  }
}

TEST(ProxyHeader, EncodesVersion2AsHaproxyDoes) {
  // Decoded and written again: haproxy's own bytes.
  for (const std::string& sent : {kHaproxyV2Tcp4, kHaproxyV2Tcp6, kHaproxyV2Check}) {
    ProxyHeader h;
    ASSERT_TRUE(decode_proxy_header(bytes(sent), &h).is_done());
    std::vector<uint8_t> out(64);
    out.resize(encode_proxy_v2(h, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), sent);
  }

  // IPv4 with IPv6: both as IPv6, the IPv4 one mapped, and back again.
  ProxyHeader mixed;
  mixed.command = ProxyCommand::kProxy;
  mixed.source = ipv4_address(inet_addr("192.0.2.7"), htons(40000));
  mixed.destination.type = AddressType::kIpv6;
  inet_pton(AF_INET6, "2001:db8::1", mixed.destination.ipv6.data());
  mixed.destination.port = htons(1080);
  std::vector<uint8_t> out(64);
  const size_t n = encode_proxy_v2(mixed, out);
  ASSERT_EQ(n, kProxyV2FixedPart + 36);
  EXPECT_EQ(std::string(out.begin() + 12, out.begin() + 16), "\x21\x21\x00\x24"s);
  ProxyHeader back;
  ASSERT_EQ(decode_proxy_header(Bytes(out).first(n), &back), Parse::done(n));
  EXPECT_EQ(back.family, ProxyFamily::kTcp6);
  EXPECT_EQ(text(back.source), "192.0.2.7:40000");
  EXPECT_EQ(text(back.destination), "[2001:db8::1]:1080");

  // Too little room, or an address that is not one.
  std::vector<uint8_t> small(kProxyV2FixedPart + 35);
  EXPECT_EQ(encode_proxy_v2(mixed, small), 0u);
  mixed.source.type = AddressType::kName;
  EXPECT_EQ(encode_proxy_v2(mixed, out), 0u);
}

}  // namespace
}  // namespace tarvex::wire
