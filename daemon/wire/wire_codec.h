// The byte layouts of SOCKS5 (RFC 1928), its user name and password exchange
// (RFC 1929), SOCKS4 and 4a, and the SOCKS5 UDP header: the one place where
// they are written down. Pure functions: no sockets, no logging, no lookups.
//
// Decoders take bytes as received, from anyone, and say one of three things:
// more bytes are needed (and how many in all, when that is known), the bytes
// are not such a message, or the message is complete and uses its first n
// bytes. What follows those n bytes belongs to whatever comes next. Views in
// a decoded message point into the bytes given.
//
// Encoders write into the span given and return the bytes written, 0 when the
// message does not fit or cannot be expressed (a field longer than 255).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "daemon/wire/wire_types.h"

namespace tarvex::wire {

using Bytes = std::span<const uint8_t>;
using Out = std::span<uint8_t>;

enum class Decode : uint8_t { kNeedMore, kMalformed, kDone };

struct Parse {
  Decode state = Decode::kNeedMore;
  // kDone: the length of the message. kNeedMore: the least count of bytes in
  // all that can take decoding further, or 0 when the message runs to a NUL
  // that has not arrived.
  size_t size = 0;

  static constexpr Parse done(size_t used) { return {Decode::kDone, used}; }
  static constexpr Parse more(size_t wanted) { return {Decode::kNeedMore, wanted}; }
  static constexpr Parse to_nul() { return {Decode::kNeedMore, 0}; }
  static constexpr Parse malformed() { return {Decode::kMalformed, 0}; }
  bool is_done() const { return state == Decode::kDone; }
  bool needs_more() const { return state == Decode::kNeedMore; }
  bool is_malformed() const { return state == Decode::kMalformed; }
  bool operator==(const Parse&) const = default;
};

// A SOCKS5 address field. Addresses and ports in network byte order.
struct Address {
  AddressType type = AddressType::kIpv4;
  uint32_t ipv4 = 0;
  std::array<uint8_t, 16> ipv6{};
  std::string_view name;  // kName: the name's bytes, NULs included
  uint16_t port = 0;
};

constexpr Address ipv4_address(uint32_t addr_net, uint16_t port_net) {
  Address a;
  a.ipv4 = addr_net;
  a.port = port_net;
  return a;
}

// --- SOCKS5 method negotiation (the TCP mapper's too) -----------------------

struct Greeting {
  uint8_t version = 0;
  Bytes methods;
};
// Version, count N, N method numbers. Any version byte is taken; the caller
// knows which one it expects.
[[nodiscard]] Parse decode_greeting(Bytes in, Greeting* out);
// methods beyond 255 are left out.
[[nodiscard]] size_t encode_greeting(uint8_t version, Bytes methods, Out out);

struct MethodChoice {
  uint8_t version = 0;
  Method method = Method::kNoAcceptable;
};
[[nodiscard]] Parse decode_method_choice(Bytes in, MethodChoice* out);
[[nodiscard]] std::array<uint8_t, 2> encode_method_choice(uint8_t version, Method method);

// --- User name and password (RFC 1929) --------------------------------------

struct PasswordRequest {
  uint8_t version = 0;
  // The bytes through the password's length byte: 2 + user length + 1.
  size_t head = 0;
  std::string_view user;      // whole, as its length byte gives it
  std::string_view password;  // likewise
};
// Version 1 or 5; any other version byte is malformed, seen from the first
// two bytes on. From then on version and head are filled whatever the
// result, and user as soon as the head is in hand.
[[nodiscard]] Parse decode_password_request(Bytes in, PasswordRequest* out);
// Version 1. 0 when user or password is longer than 255.
[[nodiscard]] size_t encode_password_request(std::string_view user, std::string_view password,
                                             Out out);

struct PasswordReply {
  uint8_t version = 0;
  PasswordStatus status = PasswordStatus::kRefused;
};
// Version 1 or 5, else malformed (version is still filled).
[[nodiscard]] Parse decode_password_reply(Bytes in, PasswordReply* out);
[[nodiscard]] std::array<uint8_t, 2> encode_password_reply(uint8_t version, PasswordStatus status);

// --- SOCKS5 request and reply -----------------------------------------------

// A request carries a command in code, a reply its reply code.
struct Socks5Message {
  uint8_t version = 0;
  uint8_t code = 0;
  Address address;
};
// Nothing is judged before the first five bytes (version, code, reserved,
// address type, first address byte) are in hand; from then on version, code
// and address.type are filled whatever the result. The length follows from
// the address type: IPv4 10, name 7 plus its length, IPv6 22, and an unknown
// type 10, its six address bytes left undecoded (address.type holds the
// type). A version other than 5 or a reserved byte other than 0 is
// malformed once ten bytes are in hand, as a reader that takes ten bytes
// before it looks would find it; before then it needs more. A good message
// with a name of one or two bytes is done at its own length, below ten.
[[nodiscard]] Parse decode_socks5(Bytes in, Socks5Message* out);
// Version 5, the code, reserved 0, the address as its type says.
[[nodiscard]] size_t encode_socks5(uint8_t code, const Address& address, Out out);

// The address field from the byte after the type: IPv4 6 bytes, name 1 + n
// + 2, IPv6 18, an unknown type 6 bytes left undecoded. Never malformed.
[[nodiscard]] Parse decode_address(AddressType type, Bytes field, Address* out);

// --- SOCKS4 and SOCKS4a -----------------------------------------------------

struct Socks4Request {
  uint8_t version = 0;
  uint8_t command = 0;
  uint16_t port = 0;  // network byte order
  uint32_t ipv4 = 0;  // network byte order
  std::string_view user_id;
  // 0.0.0.x with x not 0: a host name follows the user id (SOCKS4a).
  bool names_host() const;
};
// Version, command, port, address and the user id up to its NUL: done when
// that NUL is in hand (a 4a host name, if any, follows). Version other than
// 4 is malformed once the first byte is there.
[[nodiscard]] Parse decode_socks4_request(Bytes in, Socks4Request* out);
// A text ended by a NUL (the 4a host name, from the byte after the user
// id's NUL): done with the NUL counted in the length.
[[nodiscard]] Parse decode_nul_text(Bytes in, std::string_view* text);
// Version 4, command, port, address, the user id and its NUL. 0 when the
// user id holds a NUL of its own.
[[nodiscard]] size_t encode_socks4_request(uint8_t command, uint16_t port, uint32_t ipv4,
                                           std::string_view user_id, Out out);

struct Socks4Reply {
  uint8_t version = 0;
  uint8_t code = 0;
  uint16_t port = 0;
  uint32_t ipv4 = 0;
};
// 8 bytes; a first byte other than 0 is malformed (every field still filled).
[[nodiscard]] Parse decode_socks4_reply(Bytes in, Socks4Reply* out);
[[nodiscard]] std::array<uint8_t, 8> encode_socks4_reply(uint8_t code, uint16_t port,
                                                         uint32_t ipv4);

// --- SOCKS5 UDP request header ----------------------------------------------

struct UdpHeader {
  uint8_t fragment = 0;
  Address address;
};
// Reserved 0, 0, fragment number, address type, address, port. Reserved
// bytes other than 0 are malformed once the first four bytes are in hand;
// then the length follows as for decode_address, and fragment and
// address.type are filled whatever the result. A datagram has no more to
// come: needing more means the datagram is cut short.
[[nodiscard]] Parse decode_udp_header(Bytes in, UdpHeader* out);
// Fragment 0 and the address.
[[nodiscard]] size_t encode_udp_header(const Address& address, Out out);
// Puts that header in front of the datagram in the first length bytes of
// buf, in place: the wrapped datagram's length, or 0 when it would not fit
// in buf (or the address cannot be written).
[[nodiscard]] size_t wrap_udp_datagram(const Address& address, Out buf, size_t length);

}  // namespace tarvex::wire
