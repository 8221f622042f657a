// The numbers of the SOCKS wire that the code names: request commands,
// reply codes and versions.
#pragma once

#include <cstdint>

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

}  // namespace tarvex
