// Chaining a request through a next server (SOCKS5, SOCKS4 or HTTP CONNECT).
//
// Every step works on the client's record: remote_socket is the connection to
// the next server (named by next_server), buffer is the work buffer, and each
// wait is limited by timeout_ms. Every step returns a SOCKS5 reply code
// (0 = success) so that a SOCKS5 client can be told it unchanged; 255 stands
// for an HTTP proxy that failed or closed.
//
// Made in upstream_<step>.cc, one step each: upstream_open.cc (the
// connection), upstream_socks5_negotiate.cc, upstream_socks5_request.cc,
// upstream_socks5_reply.cc, upstream_socks4.cc, upstream_http_request.cc,
// upstream_http_reply.cc, and the requests upstream_connect.cc,
// upstream_bind.cc and upstream_udp_associate.cc.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "daemon/platform/endpoint.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

struct ClientRecord;

// Same contract as the direct operations: a reply code, reported filled with
// the address for the client's reply.
[[nodiscard]] uint8_t upstream_connect(ClientRecord& client, platform::Endpoint* reported);
// version: what the client speaks. Sends the first BIND reply to the client
// itself; reported receives the host that connected.
[[nodiscard]] uint8_t upstream_bind(ClientRecord& client, platform::Endpoint* reported,
                                    SocksVersion version);
// Leaves udp_socket and upstream_udp_relay in the record; reported receives
// where the client is to send its datagrams.
[[nodiscard]] uint8_t upstream_udp_associate(ClientRecord& client, platform::Endpoint* reported);

// The steps the drivers are made of.
[[nodiscard]] uint8_t upstream_open(ClientRecord& client);
[[nodiscard]] uint8_t upstream_socks5_negotiate(ClientRecord& client);
// Sends a SOCKS5 request naming addr, or the record's dest_addr when addr is
// null.
[[nodiscard]] uint8_t upstream_socks5_request(ClientRecord& client, SocksCommand command,
                                              const platform::Endpoint* addr = nullptr);
// Reads one SOCKS5 reply, exactly as long as its address type says, so that
// whatever the next server sends after it stays in the socket.
[[nodiscard]] uint8_t upstream_socks5_reply(ClientRecord& client, platform::Endpoint* addr);
[[nodiscard]] uint8_t upstream_socks4_request(ClientRecord& client, SocksCommand command);
[[nodiscard]] uint8_t upstream_socks4_reply(ClientRecord& client, platform::Endpoint* addr);
[[nodiscard]] uint8_t upstream_http_request(ClientRecord& client);
// Reads the proxy's answer up to the blank line that ends its header, and not
// a byte beyond it.
[[nodiscard]] uint8_t upstream_http_reply(ClientRecord& client);

}  // namespace tarvex
