// The numbers of the SOCKS wire that the code names: request commands,
// reply codes, versions, methods and address types. Each enum keeps the
// byte's full range: a field read off the wire may hold any value.
#pragma once

#include <cstdint>
#include <type_traits>

namespace tarvex {

// The command of a SOCKS request; kCmdNone until a request was read.
enum SocksCommand : uint8_t { kCmdConnect = 1, kCmdBind = 2, kCmdUdpAssociate = 3, kCmdNone = 255 };

// The SOCKS5 reply codes of RFC 1928 that the operations carrying out a
// request return; a SOCKS4 client gets kSocks4Granted for kReplySucceeded and
// kSocks4Rejected for any other.
enum ReplyCode : uint8_t {
  kReplySucceeded = 0,
  kReplyGeneralFailure = 1,
  kReplyNotAllowed = 2,
  kReplyNetworkUnreachable = 3,
  kReplyHostUnreachable = 4,
  kReplyRefused = 5,
  kReplyTimedOut = 6,
  kReplyCommandNotSupported = 7,
  kReplyAddressNotSupported = 8,
  kReplyProxyFailed = 255,  // an HTTP proxy that failed or closed
};
enum Socks4Reply : uint8_t { kSocks4Granted = 90, kSocks4Rejected = 91 };

// The protocol a client speaks, as its version byte gives it.
enum class SocksVersion : uint8_t { k4 = 4, k5 = 5 };

constexpr uint8_t version_byte(SocksVersion v) { return static_cast<uint8_t>(v); }
// The reply code that tells a client of version v its request succeeded.
constexpr uint8_t granted_code(SocksVersion v) {
  return v == SocksVersion::k5 ? uint8_t{kReplySucceeded} : uint8_t{kSocks4Granted};
}

namespace wire {

// The TCP mapper's login exchange opens with this version byte and otherwise
// follows the SOCKS5 negotiation.
constexpr uint8_t kMapperVersion = 1;

// The version byte of the user name and password exchange; 5 is accepted in
// its place, and the reply repeats whichever came.
constexpr uint8_t kPasswordVersion = 1;

// Method numbers of the negotiation. 1 and 128 to 254 are served by Auth
// modules.
enum class Method : uint8_t { kNone = 0, kGssapi = 1, kPassword = 2, kNoAcceptable = 255 };

enum class AddressType : uint8_t { kIpv4 = 1, kName = 3, kIpv6 = 4 };

// The status byte of the user name and password reply.
enum class PasswordStatus : uint8_t { kAccepted = 0, kRefused = 1 };

// The byte an enum stands for.
template <typename E>
constexpr uint8_t to_byte(E e) {
  static_assert(std::is_same_v<std::underlying_type_t<E>, uint8_t>);
  return static_cast<uint8_t>(e);
}

}  // namespace wire
}  // namespace tarvex
