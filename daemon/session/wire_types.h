// The numbers that SOCKS-shaped messages carry, by name. Each enum keeps the
// byte's full range: a field read off the wire may hold any value.
#pragma once

#include <cstdint>
#include <type_traits>

namespace tarvex::wire {

// Version bytes of greetings and requests. The TCP mapper's own exchange
// opens with version 1 and otherwise follows the SOCKS5 negotiation.
enum class Version : uint8_t { kMapper = 1, kSocks4 = 4, kSocks5 = 5 };

// The version byte of the user name and password exchange; 5 is accepted in
// its place, and the reply repeats whichever came.
constexpr uint8_t kPasswordVersion = 1;

// Method numbers of the negotiation. 1 and 128 to 254 are served by Auth
// modules.
enum class Method : uint8_t { kNone = 0, kGssapi = 1, kPassword = 2, kNoAcceptable = 255 };

enum class Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };

enum class AddressType : uint8_t { kIpv4 = 1, kName = 3, kIpv6 = 4 };

// SOCKS5 reply codes; every step that carries out a request answers with
// one. 255 stands for an HTTP proxy that failed or closed.
enum class Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTimedOut = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
  kProxyFailed = 255,
};

// The reply byte of SOCKS4.
enum class Socks4Code : uint8_t { kGranted = 90, kRejected = 91 };

// The status byte of the user name and password reply.
enum class PasswordStatus : uint8_t { kAccepted = 0, kRefused = 1 };

// The byte an enum stands for.
template <typename E>
constexpr uint8_t to_byte(E e) {
  static_assert(std::is_same_v<std::underlying_type_t<E>, uint8_t>);
  return static_cast<uint8_t>(e);
}

}  // namespace tarvex::wire
