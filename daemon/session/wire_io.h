// Receiving with a time-out, and the SOCKS steps that need a socket, the log
// or a name lookup. The byte layouts themselves are in wire_codec.h.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "daemon/platform/endpoint.h"
#include "daemon/wire/wire_codec.h"

namespace tarvex {

struct ClientRecord;

// When the waits of a whole exchange must end, whatever each one's limit.
using WireDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Receives into buf until wanted bytes in total (wanted >= 0) or until one
// receive contains the terminator byte (wanted < 0). Each wait is limited by
// timeout_ms anew (-1 = no limit), and none lasts past deadline when one is
// given. Returns the total received (possibly more than wanted), or -1.
[[nodiscard]] int recv_until(const ClientRecord* client, int socket, int timeout_ms, uint8_t* buf,
                             int capacity, int wanted, uint8_t terminator,
                             WireDeadline deadline = std::nullopt);

// Sends a SOCKS5 (version 5, 10 bytes; 22 with an IPv6 address) or SOCKS4
// (version 4, 8 bytes; an IPv6 address, which it cannot carry, as 0.0.0.0)
// reply. It is built aside, so that the record's buffer keeps whatever the
// client sent ahead. 0 or 1.
[[nodiscard]] int send_socks_reply(ClientRecord& client, int socket, const platform::Endpoint& addr,
                                   uint8_t code, uint8_t version);

// The SOCKS5 address field of an endpoint: IPv4 (also for none) or IPv6.
wire::Address wire_address(const platform::Endpoint& e);

// Turns a decoded SOCKS5 address into addr, resolving a name, and logs it.
// Returns 0, 4 (the name does not resolve, or holds a NUL byte, which no
// lookup could take whole; an IPv6 link-local address, which names no
// interface) or 8 (IPv6 while the client's ipv6 is off, and unknown
// types). more, when given, receives the name's further addresses, to be
// tried in turn (with ipv6: its IPv6 address behind the IPv4 one).
[[nodiscard]] uint8_t parse_socks_address(const ClientRecord* client, const wire::Address& field,
                                          platform::Endpoint* addr,
                                          std::vector<platform::Endpoint>* more = nullptr);

enum UdpHeaderDirection { kUdpWrap, kUdpUnwrap };
// Adds (wrap) or strips (unwrap) the SOCKS5 UDP request header in place.
// 0 or 1.
[[nodiscard]] int socks5_udp_header(const ClientRecord* client, uint8_t* buf, int* length,
                                    platform::Endpoint* addr, UdpHeaderDirection dir);
[[nodiscard]] int socks5_udp_header(ClientRecord& client, int* length, platform::Endpoint* addr,
                                    UdpHeaderDirection dir);

}  // namespace tarvex
