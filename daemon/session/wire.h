// The only code that reads and writes SOCKS fields on the wire.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tarvex {

struct ClientRecord;

// Receives into buf until wanted bytes in total (wanted >= 0) or until one
// receive contains the terminator byte (wanted < 0). Each wait is limited by
// timeout_ms anew (-1 = no limit). Returns the total received (possibly more
// than wanted), or -1.
int recv_until(const ClientRecord* client, int socket, int timeout_ms, uint8_t* buf, int capacity,
               int wanted, uint8_t terminator);

// Sends a SOCKS5 (version 5, 10 bytes) or SOCKS4 (version 4, 8 bytes) reply
// built in the record's buffer. 0 or 1.
int send_socks_reply(ClientRecord& client, int socket, sockaddr_in addr, uint8_t code,
                     uint8_t version);

// Decodes a SOCKS5 address field (type, then the bytes from the address on)
// into addr; resolves names. Returns 0, 4 (name does not resolve) or 8.
// avail is the number of bytes available at field.
uint8_t parse_socks_address(const ClientRecord* client, uint8_t type, const uint8_t* field,
                            int avail, sockaddr_in* addr);

enum UdpHeaderDirection { kUdpWrap, kUdpUnwrap };
// Adds (wrap) or strips (unwrap) the SOCKS5 UDP request header in place.
// 0 or 1.
int socks5_udp_header(const ClientRecord* client, uint8_t* buf, int* length, sockaddr_in* addr,
                      UdpHeaderDirection dir);
int socks5_udp_header(ClientRecord& client, int* length, sockaddr_in* addr, UdpHeaderDirection dir);

}  // namespace tarvex
