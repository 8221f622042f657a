// SOCKS5 method negotiation and the user name and password check; the TCP
// mapper's login exchange is the same with version byte 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/session/wire_reader.h"

namespace tarvex {

struct ClientRecord;

// Whether method is served by an Auth module (1, or 128 to 254).
[[nodiscard]] bool is_module_method(uint8_t method);
// How a client whose method is auth_method is to be read from its first byte
// on. An Auth module runs its own exchange on the socket: what a reader had
// taken off it ahead would be lost to the module, so such a client is read
// exactly.
[[nodiscard]] WireReader::Mode client_reader_mode(uint8_t auth_method);

// reader: the client's connection, read in client_reader_mode of its method
// from the first byte on, with at least the greeting's first byte in hand. 0 when the client is
// authenticated (or needs nothing), 1 when it is to be closed. Whatever the client sent behind its
// messages stays in the reader.
[[nodiscard]] int socks5_negotiate(ClientRecord& client, WireReader& reader);
// 0 accepted, 1 refused or failed.
[[nodiscard]] int password_subnegotiation(ClientRecord& client, WireReader& reader);

// Whether user (with password, when given; a SOCKS4 user id comes without)
// is one of the logins of the client's entry (a TCP mapper client's: its
// mapper's); a match marks the client logged in with that credential. Done
// under the record's lock, so that a re-read replaces the entry either
// before the search or after the login is marked, where its check sees it.
[[nodiscard]] bool accept_listed_login(ClientRecord& client, std::string_view user,
                                       const std::string_view* password);

}  // namespace tarvex
