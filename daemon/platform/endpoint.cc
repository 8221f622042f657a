// Socket addresses of either family: made, compared, written and read.
#include "daemon/platform/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvex::platform {

Endpoint Endpoint::ipv4(uint32_t addr_net, uint16_t port_net) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr_net;
  a.sin_port = port_net;
  return Endpoint(a);
}

Endpoint Endpoint::ipv6(const Ipv6Bytes& addr, uint16_t port_net, uint32_t scope) {
  uint32_t v4 = 0;
  if (ipv4_inside(addr, &v4)) return ipv4(v4, port_net);
  Endpoint e;
  e.u_.v6.sin6_family = AF_INET6;
  std::memcpy(&e.u_.v6.sin6_addr, addr.data(), addr.size());
  e.u_.v6.sin6_port = port_net;
  e.u_.v6.sin6_scope_id = scope;
  return e;
}

Endpoint Endpoint::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    return Endpoint(a);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    Ipv6Bytes bytes;
    std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
    return ipv6(bytes, a.sin6_port, a.sin6_scope_id);
  }
  return {};
}

Ipv6Bytes Endpoint::ipv6_bytes() const {
  Ipv6Bytes b{};
  if (is_ipv6()) std::memcpy(b.data(), &u_.v6.sin6_addr, b.size());
  return b;
}

void Endpoint::set_port_net(uint16_t port_net) {
  if (is_ipv6()) {
    u_.v6.sin6_port = port_net;
  } else {
    u_.v4.sin_port = port_net;
  }
}

bool Endpoint::address_is_zero() const {
  if (!is_ipv6()) return u_.v4.sin_addr.s_addr == 0;
  const Ipv6Bytes b = ipv6_bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool Endpoint::same_address(const Endpoint& o) const {
  if (is_ipv6() != o.is_ipv6()) return false;
  if (!is_ipv6()) return u_.v4.sin_addr.s_addr == o.u_.v4.sin_addr.s_addr;
  return ipv6_bytes() == o.ipv6_bytes() && scope() == o.scope();
}

bool AddressLess::operator()(const Endpoint& a, const Endpoint& b) const {
  if (a.family() != b.family()) return a.family() < b.family();
  if (!a.is_ipv6()) return ntohl(a.ipv4_net()) < ntohl(b.ipv4_net());
  const Ipv6Bytes x = a.ipv6_bytes(), y = b.ipv6_bytes();
  if (x != y) return x < y;
  return a.scope() < b.scope();
}

bool ipv4_inside(const Ipv6Bytes& addr, uint32_t* addr_net) {
  if (!std::all_of(addr.begin(), addr.begin() + 10, [](uint8_t x) { return x == 0; })) return false;
  const bool mapped = addr[10] == 0xff && addr[11] == 0xff;
  const bool compatible = addr[10] == 0 && addr[11] == 0;
  if (!mapped && !compatible) return false;
  uint32_t v4;
  std::memcpy(&v4, addr.data() + 12, 4);
  // :: and ::1 are IPv6's own unspecified and loopback addresses.
  if (compatible && ntohl(v4) <= 1) return false;
  *addr_net = v4;
  return true;
}

char* address_text(const Endpoint& e, char* buf) {
  if (!e.is_ipv6()) {
    const auto* b = reinterpret_cast<const uint8_t*>(&e.v4().sin_addr.s_addr);
    std::snprintf(buf, kAddressTextSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &e.v6().sin6_addr, text, sizeof text) == nullptr) text[0] = '\0';
  if (e.scope() == 0) {
    std::snprintf(buf, kAddressTextSize, "%s", text);
    return buf;
  }
  char name[IF_NAMESIZE];
  if (if_indextoname(e.scope(), name) != nullptr) {
    std::snprintf(buf, kAddressTextSize, "%s%%%s", text, name);
  } else {
    std::snprintf(buf, kAddressTextSize, "%s%%%u", text, e.scope());
  }
  return buf;
}

char* endpoint_text(const Endpoint& e, char* buf) {
  char addr[kAddressTextSize];
  address_text(e, addr);
  std::snprintf(buf, kEndpointTextSize, e.is_ipv6() ? "[%s]:%u" : "%s:%u", addr, e.port());
  return buf;
}

char* host_text(const Endpoint& e, char* buf) {
  if (!e.is_ipv6()) return address_text(e, buf);
  char addr[kAddressTextSize];
  address_text(e, addr);
  std::snprintf(buf, kEndpointTextSize, "[%s]", addr);
  return buf;
}

std::string endpoint_string(const Endpoint& e) {
  char buf[kEndpointTextSize];
  return endpoint_text(e, buf);
}

std::string address_string(const Endpoint& e) {
  char buf[kAddressTextSize];
  return address_text(e, buf);
}

namespace {

bool parse_scope(const std::string& text, uint32_t* scope) {
  if (text.empty()) return false;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9) return false;
    *scope = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return *scope != 0;
  }
  *scope = if_nametoindex(text.c_str());
  return *scope != 0;
}

}  // namespace

bool parse_ipv6(std::string_view text, Ipv6Bytes* out, uint32_t* scope) {
  const size_t percent = text.find('%');
  const std::string addr(text.substr(0, percent));
  *scope = 0;
  if (percent != std::string_view::npos &&
      !parse_scope(std::string(text.substr(percent + 1)), scope))
    return false;
  in6_addr a{};
  if (inet_pton(AF_INET6, addr.c_str(), &a) != 1) return false;
  std::memcpy(out->data(), &a, out->size());
  return true;
}

void ipv6_block(const Ipv6Bytes& addr, int prefix, Ipv6Bytes* first, Ipv6Bytes* last) {
  for (int i = 0; i < 16; ++i) {
    const int bits = std::clamp(prefix - i * 8, 0, 8);
    const uint8_t mask = bits == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    (*first)[i] = addr[i] & mask;
    (*last)[i] = static_cast<uint8_t>(addr[i] | ~mask);
  }
}

bool ipv6_within(const Ipv6Bytes& addr, const Ipv6Bytes& first, const Ipv6Bytes& last) {
  return std::memcmp(first.data(), addr.data(), 16) <= 0 &&
         std::memcmp(addr.data(), last.data(), 16) <= 0;
}

bool ipv6_link_local(const Ipv6Bytes& addr) { return addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80; }

}  // namespace tarvex::platform
