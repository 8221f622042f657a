// A socket address of either family: what the daemon holds for a client, a
// destination, a next server or a listener.
//
// An IPv4 endpoint is the 16-byte IPv4 socket address (family AF_INET, port
// and address in network byte order, eight zero bytes) that the IPv4 paths
// and the extension modules see. An IPv6 address that holds an IPv4 one
// (IPv4-mapped ::ffff:a.b.c.d, IPv4-compatible ::a.b.c.d) is kept as that
// IPv4 address, so that it is judged, logged and connected as IPv4.
//
// Made in endpoint.cc.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::platform {

using Ipv6Bytes = std::array<uint8_t, 16>;

class Endpoint {
 public:
  Endpoint() = default;  // no address: family 0, every byte zero
  // An IPv4 socket address as it stands.
  Endpoint(const sockaddr_in& a) { u_.v4 = a; }  // NOLINT: an IPv4 address is an endpoint
  static Endpoint ipv4(uint32_t addr_net, uint16_t port_net);
  // An IPv6 address; one that holds an IPv4 address becomes that one.
  static Endpoint ipv6(const Ipv6Bytes& addr, uint16_t port_net, uint32_t scope = 0);
  // What the system wrote (accept, recvfrom, getsockname, getaddrinfo);
  // family 0 for a family other than the two.
  static Endpoint from_sockaddr(const sockaddr* sa, socklen_t len);

  sa_family_t family() const { return u_.sa.sa_family; }
  bool is_ipv4() const { return family() == AF_INET; }
  bool is_ipv6() const { return family() == AF_INET6; }
  // The IPv4 address in network byte order (0 unless IPv4).
  uint32_t ipv4_net() const { return is_ipv4() ? u_.v4.sin_addr.s_addr : 0; }
  Ipv6Bytes ipv6_bytes() const;
  uint32_t scope() const { return is_ipv6() ? u_.v6.sin6_scope_id : 0; }
  uint16_t port_net() const { return is_ipv6() ? u_.v6.sin6_port : u_.v4.sin_port; }
  unsigned port() const { return ntohs(port_net()); }
  void set_port_net(uint16_t port_net);
  // The address is all zero (0.0.0.0, ::, or none).
  bool address_is_zero() const;
  // The address is all zero and so is the port.
  bool is_zero() const { return address_is_zero() && port_net() == 0; }

  // For the system's calls.
  const sockaddr* sa() const { return &u_.sa; }
  socklen_t sa_len() const { return is_ipv6() ? sizeof u_.v6 : sizeof u_.v4; }
  // The IPv4 socket address: what an IPv4 path and a module function take;
  // null for an IPv6 endpoint, which no module function is ever given.
  const sockaddr_in* as_ipv4() const { return is_ipv6() ? nullptr : &u_.v4; }
  // The same for a caller that knows the endpoint is IPv4 (or none).
  const sockaddr_in& v4() const { return u_.v4; }
  const sockaddr_in6& v6() const { return u_.v6; }

  // Same family, address and scope.
  bool same_address(const Endpoint& o) const;
  // Same address and port.
  bool operator==(const Endpoint& o) const { return same_address(o) && port_net() == o.port_net(); }

 private:
  union Storage {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } u_{};
};

// An order of addresses (family, bytes, scope; the port aside), for maps
// keyed by a client's address.
struct AddressLess {
  bool operator()(const Endpoint& a, const Endpoint& b) const;
};

// The IPv4 address an IPv6 one holds: IPv4-mapped (::ffff:a.b.c.d) or
// IPv4-compatible (::a.b.c.d, but :: and ::1); false for any other.
bool ipv4_inside(const Ipv6Bytes& addr, uint32_t* addr_net);

// Texts: "a.b.c.d" and "2001:db8::1" ("fe80::1%eth0" with a scope), into a
// buffer of at least kAddressTextSize bytes; with the port "a.b.c.d:p" and
// "[2001:db8::1]:p", into one of at least kEndpointTextSize bytes. Each
// returns buf.
constexpr size_t kAddressTextSize = 64;
constexpr size_t kEndpointTextSize = kAddressTextSize + 8;
char* address_text(const Endpoint& e, char* buf);
char* endpoint_text(const Endpoint& e, char* buf);
// The address as it stands before ":port" in a log line: "a.b.c.d", or
// "[2001:db8::1]", so that "%s:%d" writes either form.
char* host_text(const Endpoint& e, char* buf);
std::string endpoint_string(const Endpoint& e);
std::string address_string(const Endpoint& e);

// An IPv6 address as written: the text form of RFC 4291, with an IPv4 tail
// if wanted, and an optional "%" and an interface name or number (its
// index into *scope; 0 without one). false for anything else, an unknown
// interface included.
bool parse_ipv6(std::string_view text, Ipv6Bytes* out, uint32_t* scope);

// 0x00..., the block of a prefix length (0 to 128) that holds addr.
void ipv6_block(const Ipv6Bytes& addr, int prefix, Ipv6Bytes* first, Ipv6Bytes* last);
// addr within first..last, comparing the bytes in order.
bool ipv6_within(const Ipv6Bytes& addr, const Ipv6Bytes& first, const Ipv6Bytes& last);
// A link-local unicast address (fe80::/10), which needs a scope to be reached.
bool ipv6_link_local(const Ipv6Bytes& addr);

}  // namespace tarvex::platform
