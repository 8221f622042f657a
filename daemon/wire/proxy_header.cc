#include "daemon/wire/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tarvex::wire {

namespace {

constexpr std::array<uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr uint8_t kV2Version = 0x20;
constexpr uint8_t kV2Local = 0x00;
constexpr uint8_t kV2Proxy = 0x01;
// The family and transport byte: family in the high four bits, transport in
// the low ones.
constexpr uint8_t kFamilyUnspecified = 0x0, kFamilyInet = 0x1, kFamilyInet6 = 0x2,
                  kFamilyUnix = 0x3;
constexpr uint8_t kTransportDatagram = 0x2;
constexpr uint8_t kTcp4 = 0x11, kTcp6 = 0x21;
constexpr size_t kRecordHead = 3;  // type, two length bytes

// Whether the bytes in hand agree with the beginning of what is expected.
bool agrees(Bytes in, Bytes expected) {
  size_t n = std::min(in.size(), expected.size());
  return std::equal(in.begin(), in.begin() + static_cast<long>(n), expected.begin());
}

Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

size_t read16(const uint8_t* p) { return size_t{p[0]} << 8 | p[1]; }

// An address of 16 bytes, an IPv4-mapped one as the IPv4 address.
Address from_ipv6(const uint8_t* ip, uint16_t port_net) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Address a;
  a.port = port_net;
  if (std::memcmp(ip, kMapped, sizeof kMapped) == 0) {
    a.type = AddressType::kIpv4;
    std::memcpy(&a.ipv4, ip + sizeof kMapped, 4);
  } else {
    a.type = AddressType::kIpv6;
    std::memcpy(a.ipv6.data(), ip, 16);
  }
  return a;
}

Address from_ipv4(const uint8_t* ip, uint16_t port_net) {
  Address a;
  std::memcpy(&a.ipv4, ip, 4);
  a.port = port_net;
  return a;
}

uint16_t port_at(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The address bytes a version 2 family carries before its records.
size_t address_block(uint8_t family) {
  switch (family) {
    case kFamilyInet:
      return 2 * 4 + 2 * 2;
    case kFamilyInet6:
      return 2 * 16 + 2 * 2;
    case kFamilyUnix:
      return 2 * 108;
    default:
      return 0;
  }
}

// Type-length-value records that exactly fill the bytes.
bool records_fit(Bytes records) {
  while (!records.empty()) {
    if (records.size() < kRecordHead) return false;
    size_t length = kRecordHead + read16(records.data() + 1);
    if (length > records.size()) return false;
    records = records.subspan(length);
  }
  return true;
}

// A PROXY command's body: the addresses for its family and the records.
bool decode_v2_body(uint8_t family_byte, Bytes body, ProxyHeader* out) {
  uint8_t family = family_byte >> 4;
  if (family == kFamilyUnspecified) return true;  // its address bytes are ignored
  size_t block = address_block(family);
  if (body.size() < block || !records_fit(body.subspan(block))) return false;
  const uint8_t* a = body.data();
  if (family_byte == kTcp4) {
    out->source = from_ipv4(a, port_at(a + 8));
    out->destination = from_ipv4(a + 4, port_at(a + 10));
  } else if (family_byte == kTcp6) {
    out->source = from_ipv6(a, port_at(a + 32));
    out->destination = from_ipv6(a + 16, port_at(a + 34));
  } else {
    return true;  // UNIX or datagrams: nothing names a TCP client
  }
  out->command = ProxyCommand::kProxy;
  out->family = family_byte == kTcp4 ? ProxyFamily::kTcp4 : ProxyFamily::kTcp6;
  return true;
}

Parse decode_v2(Bytes in, ProxyHeader* out) {
  if (!agrees(in, kSignature)) return Parse::malformed();
  if (in.size() <= kSignature.size()) return Parse::more(kProxyV2FixedPart);
  out->version = 2;
  const uint8_t command = in[12] & 0x0f;
  if ((in[12] & 0xf0) != kV2Version || (command != kV2Local && command != kV2Proxy))
    return Parse::malformed();
  if (in.size() > 13 && command == kV2Proxy &&
      ((in[13] >> 4) > kFamilyUnix || (in[13] & 0x0f) > kTransportDatagram))
    return Parse::malformed();
  if (in.size() < kProxyV2FixedPart) return Parse::more(kProxyV2FixedPart);
  size_t body = read16(in.data() + 14);
  if (body > kProxyV2MaxBody) return Parse::malformed();
  size_t length = kProxyV2FixedPart + body;
  if (in.size() < length) return Parse::more(length);
  if (command == kV2Local) return Parse::done(length);  // family and body ignored
  return decode_v2_body(in[13], in.subspan(kProxyV2FixedPart, body), out) ? Parse::done(length)
                                                                          : Parse::malformed();
}

// A decimal port without leading zeros, into network byte order.
bool parse_port(std::string_view text, uint16_t* port_net) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xffff) return false;
  *port_net = htons(static_cast<uint16_t>(v));
  return true;
}

// An address in the text form of its family (the C library's parser, which
// takes no leading zeros in IPv4 numbers, no scope and no spaces).
bool parse_address(std::string_view text, ProxyFamily family, uint16_t port_net, Address* out) {
  char z[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof z) return false;
  std::memcpy(z, text.data(), text.size());
  z[text.size()] = '\0';
  uint8_t ip[16];
  if (family == ProxyFamily::kTcp4) {
    if (inet_pton(AF_INET, z, ip) != 1) return false;
    *out = from_ipv4(ip, port_net);
  } else {
    if (inet_pton(AF_INET6, z, ip) != 1) return false;
    *out = from_ipv6(ip, port_net);
  }
  return true;
}

// The words of a line after the protocol, exactly one space apart.
bool split4(std::string_view text, std::array<std::string_view, 4>* words) {
  for (size_t i = 0; i < words->size(); ++i) {
    const size_t space = text.find(' ');
    const bool last = i + 1 == words->size();
    if (last != (space == std::string_view::npos)) return false;
    (*words)[i] = text.substr(0, space);
    if ((*words)[i].empty()) return false;
    if (!last) text.remove_prefix(space + 1);
  }
  return true;
}

// The line between "PROXY " and its CR LF.
bool decode_v1_line(std::string_view line, ProxyHeader* out) {
  constexpr std::string_view kUnknown = "UNKNOWN";
  if (line.substr(0, kUnknown.size()) == kUnknown)
    return line.size() == kUnknown.size() || line[kUnknown.size()] == ' ';  // the rest is ignored
  ProxyFamily family;
  if (line.substr(0, 5) == "TCP4 ")
    family = ProxyFamily::kTcp4;
  else if (line.substr(0, 5) == "TCP6 ")
    family = ProxyFamily::kTcp6;
  else
    return false;
  std::array<std::string_view, 4> w;
  uint16_t source_port, destination_port;
  if (!split4(line.substr(5), &w) || !parse_port(w[2], &source_port) ||
      !parse_port(w[3], &destination_port) ||
      !parse_address(w[0], family, source_port, &out->source) ||
      !parse_address(w[1], family, destination_port, &out->destination))
    return false;
  out->command = ProxyCommand::kProxy;
  out->family = family;
  return true;
}

Parse decode_v1(Bytes in, ProxyHeader* out) {
  if (!agrees(in, bytes_of(kV1Prefix))) return Parse::malformed();
  out->version = 1;
  const size_t limit = std::min(in.size(), kProxyV1MaxLine);
  for (size_t i = 0; i < limit; ++i) {
    if (in[i] == '\n') return Parse::malformed();  // a LF without its CR
    if (in[i] != '\r') continue;
    if (i + 1 == kProxyV1MaxLine) return Parse::malformed();  // no room left for the LF
    if (i + 1 == in.size()) return Parse::more(i + 2);
    if (in[i + 1] != '\n') return Parse::malformed();
    std::string_view line(reinterpret_cast<const char*>(in.data()), i);
    if (!decode_v1_line(line.substr(kV1Prefix.size()), out)) return Parse::malformed();
    return Parse::done(i + 2);
  }
  if (in.size() >= kProxyV1MaxLine) return Parse::malformed();
  return Parse::more(in.size() + 1);
}

// The 16 bytes of an address for the IPv6 family, an IPv4 one mapped.
void put_ipv6(const Address& a, uint8_t* at) {
  if (a.type == AddressType::kIpv6) {
    std::memcpy(at, a.ipv6.data(), 16);
    return;
  }
  std::memset(at, 0, 10);
  at[10] = at[11] = 0xff;
  std::memcpy(at + 12, &a.ipv4, 4);
}

bool is_ip(const Address& a) {
  return a.type == AddressType::kIpv4 || a.type == AddressType::kIpv6;
}

}  // namespace

Parse decode_proxy_header(Bytes in, ProxyHeader* out) {
  *out = ProxyHeader{};
  if (in.empty()) return Parse::more(1);
  if (in[0] == kSignature[0]) return decode_v2(in, out);
  return decode_v1(in, out);
}

size_t encode_proxy_v2(const ProxyHeader& header, Out out) {
  std::array<uint8_t, kProxyV2FixedPart + 36> h{};
  std::copy(kSignature.begin(), kSignature.end(), h.begin());
  size_t body = 0;
  if (header.command == ProxyCommand::kLocal) {
    h[12] = kV2Version | kV2Local;
  } else {
    const Address &s = header.source, &d = header.destination;
    if (!is_ip(s) || !is_ip(d)) return 0;
    h[12] = kV2Version | kV2Proxy;
    uint8_t* a = h.data() + kProxyV2FixedPart;
    if (s.type == AddressType::kIpv4 && d.type == AddressType::kIpv4) {
      h[13] = kTcp4;
      std::memcpy(a, &s.ipv4, 4);
      std::memcpy(a + 4, &d.ipv4, 4);
      body = 12;
    } else {
      h[13] = kTcp6;
      put_ipv6(s, a);
      put_ipv6(d, a + 16);
      body = 36;
    }
    std::memcpy(a + body - 4, &s.port, 2);
    std::memcpy(a + body - 2, &d.port, 2);
  }
  h[14] = static_cast<uint8_t>(body >> 8);
  h[15] = static_cast<uint8_t>(body);
  const size_t length = kProxyV2FixedPart + body;
  if (out.size() < length) return 0;
  std::copy_n(h.begin(), length, out.begin());
  return length;
}

}  // namespace tarvex::wire
