// The PROXY protocol header that a load balancer (HAProxy's send-proxy and
// send-proxy-v2) puts before a relayed connection's first byte to name the
// client it came from: version 1 (one text line) and version 2 (binary).
// Pure functions in the style of wire_codec.h: need more, malformed or done
// with exactly the header's length, so that what follows in the same
// segment stays for the SOCKS handshake.
//
// Judged exactly, and early where the bytes allow:
// - Version 2: the 12-byte signature, version 2, command LOCAL or PROXY, and
//   for PROXY a known family (unspecified, IPv4, IPv6, UNIX) and transport
//   (unspecified, stream, datagram) with a length that holds its addresses.
//   The length field may be at most kProxyV2MaxBody (512): a longer header
//   is malformed as soon as its first 16 bytes are in. So the whole header
//   stays within the smallest TCP segment (536 bytes), which the protocol
//   means it to fit, with room for HAProxy's records (crc32c, a unique id
//   of up to 128 bytes, an authority of up to 255) beside IPv6 addresses.
//   The bytes after the addresses are type-length-value records; each must
//   fit inside the header, and all are skipped (a checksum among them is
//   not checked). A LOCAL header's family and body are ignored, as the
//   protocol says.
// - Version 1: "PROXY TCP4 ", "PROXY TCP6 " or "PROXY UNKNOWN" at most 107
//   bytes through its CR LF; TCP4 and TCP6 lines carry exactly two
//   addresses of their family and two decimal ports, one space apart,
//   without leading zeros; an UNKNOWN line's rest is ignored. A lone CR or
//   LF is malformed.
//
// Only TCP over IPv4 or IPv6 names a client. UNKNOWN, LOCAL and every other
// family or transport come out as kLocal: the connection's own addresses
// stand. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, which a dual-stack
// balancer sends for an IPv4 client) comes out as the IPv4 address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/wire/wire_codec.h"

namespace tarvex::wire {

constexpr size_t kProxyV1MaxLine = 107;   // "PROXY UNKNOWN" with two IPv6 addresses
constexpr size_t kProxyV2FixedPart = 16;  // signature, version and command, family, length
constexpr size_t kProxyV2MaxBody = 512;   // addresses and records after the fixed part

enum class ProxyCommand : uint8_t {
  kLocal,  // the balancer's own connection (a health check) or no client to name
  kProxy,  // relayed for the client in source
};

// The family the header names: TCP4 and TCP6 for kProxy, else kUnspecified.
enum class ProxyFamily : uint8_t { kUnspecified, kTcp4, kTcp6 };

struct ProxyHeader {
  uint8_t version = 0;  // 1 or 2, filled as soon as it is known
  ProxyCommand command = ProxyCommand::kLocal;
  ProxyFamily family = ProxyFamily::kUnspecified;
  // kProxy only: the client and the address it connected to, each kIpv4 or
  // kIpv6 (after unmapping, so a kTcp6 header may carry kIpv4 addresses);
  // ports in network byte order.
  Address source;
  Address destination;
};

// Any bytes from the connection's first on: a version 1 line (first byte
// 'P') or a version 2 header (first byte CR); anything else is malformed at
// once. Needing more gives the least count in all, as in wire_codec.h.
[[nodiscard]] Parse decode_proxy_header(Bytes in, ProxyHeader* out);

// A version 2 header without records: PROXY for TCP from header.source to
// header.destination (IPv4 when both addresses are, else IPv6 with an IPv4
// address mapped), or LOCAL with no addresses. header.family and version
// are not read. 0 when it does not fit or an address is neither kIpv4 nor
// kIpv6.
[[nodiscard]] size_t encode_proxy_v2(const ProxyHeader& header, Out out);

}  // namespace tarvex::wire
