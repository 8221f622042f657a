// The control connection's framing and per-connection keys: shared by the
// daemon and tarvexctl, free of sockets and of the cipher module.
//
// A frame is a 16-bit length, least significant byte first, and that many
// body bytes. When a connection opens, each side sends one greeting frame
// (kGreetingMagic with the protocol version, and a fresh random nonce, not
// encoded). From then on every body is the cipher module's output for one
// message, padded first (below), made with a key of its own: HKDF-SHA256 over
// the static key and both nonces, then over the message's direction and
// number. A recorded frame therefore decodes only at its own place in its own
// connection; a replayed, reordered or dropped frame fails to decode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/secret_bytes.h"

namespace tarvex::control {

constexpr size_t kFrameHeaderSize = 2;
constexpr size_t kMaxFrameBody = 65535;

inline void put_frame_length(uint16_t length, uint8_t* out) {
  out[0] = static_cast<uint8_t>(length & 0xff);
  out[1] = static_cast<uint8_t>(length >> 8);
}
inline uint16_t frame_length(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

// What the daemon receives into: the login and commands, and the messages
// of a configuration upload. A frame into a buffer of N bytes holds at most
// N - 2 body bytes.
constexpr int kCommandBufferSize = 1024;
constexpr int kUploadBufferSize = 32767;

constexpr size_t kNonceSize = 32;
using Nonce = std::array<uint8_t, kNonceSize>;
// "TXC" and the version digit: names the protocol and its version, so that a
// peer that speaks another one is told apart from a wrong key. Version 1 had
// no padding.
constexpr uint8_t kProtocolVersion = 2;
constexpr std::array<uint8_t, 4> kGreetingMagic = {'T', 'X', 'C', '0' + kProtocolVersion};
constexpr size_t kGreetingBodySize = kGreetingMagic.size() + kNonceSize;
constexpr size_t kGreetingFrameSize = kFrameHeaderSize + kGreetingBodySize;

// A configuration file in transfer: messages of at most kConfigChunk bytes,
// the first of them led by the file's size in kConfigSizeField bytes, least
// significant first.
constexpr size_t kConfigChunk = 16383;
constexpr size_t kConfigSizeField = 4;
inline void put_config_size(uint32_t size, uint8_t* out) {
  for (size_t i = 0; i < kConfigSizeField; ++i) out[i] = static_cast<uint8_t>(size >> (8 * i));
}
inline uint32_t config_size(const uint8_t* in) {
  return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

Nonce random_nonce();
// The whole greeting frame, header included.
std::array<uint8_t, kGreetingFrameSize> make_greeting(const Nonce& nonce);
// The protocol version a greeting body names (kProtocolVersion for ours),
// with its nonce; -1 when body is no greeting of this protocol at all.
int greeting_version(std::span<const uint8_t> body, Nonce* nonce);

// Padding under the encryption, so that a frame's length does not tell the
// text's (a password's length, or whether a login passed): a text of n bytes
// is followed by 0x80 and zero bytes (ISO/IEC 7816-4) up to the smallest of
// kPadSizes above n, or up to the most that a frame towards its receiver can
// hold when that size does not fit there.
constexpr std::array<size_t, 5> kPadSizes = {256, 1024, 4096, 16384, 65536};
// The padded size of n bytes when at most `most` fit; 0 when n + 1 do not.
size_t padded_size(size_t n, size_t most);
// text padded to size bytes (more than text.size()).
SecretBytes pad_message(std::span<const uint8_t> text, size_t size);
// The length of the text in a padded message, or -1 when it ends in no
// padding.
long unpadded_size(std::span<const uint8_t> padded);
// The longest plaintext whose encoding, by the cipher module's count
// (encoded_size, which grows with its argument; 0 or less for none), fits in
// room bytes; 0 when none does.
size_t largest_fitting(size_t room, const std::function<long(size_t)>& encoded_size);

using Digest = std::array<uint8_t, 32>;
// HKDF with HMAC-SHA256 (RFC 5869). expand fails (false) when out is longer
// than 255 blocks.
Digest hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
bool hkdf_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 std::span<uint8_t> out);

enum class Direction : uint8_t { kToDaemon = 1, kToClient = 2 };

// Longest key the derivation gives (255 SHA-256 blocks).
constexpr size_t kMaxKeySize = 255 * 32;

// A key for one message; wiped when it goes.
class MessageKey {
 public:
  explicit MessageKey(size_t size) : bytes_(size) {}
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t> span() { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  SecretBytes bytes_;
};

// The keys of one connection as seen from one side. Each direction numbers
// its messages from 0; a number is used up only by a message that was
// encoded (sent) or decoded (received), so a refused frame leaves the count
// where it was.
class SessionKeys {
 public:
  // static_key: the key blob both sides hold; the message keys have its
  // size (at most kMaxKeySize). sending: the direction this side sends in.
  SessionKeys(std::span<const uint8_t> static_key, const Nonce& daemon_nonce,
              const Nonce& client_nonce, Direction sending);
  ~SessionKeys();
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;

  bool valid() const { return key_size_ > 0 && key_size_ <= kMaxKeySize; }
  MessageKey send_key() const { return key_for(sending_, sent_); }
  MessageKey receive_key() const { return key_for(receiving_, received_); }
  void count_sent() { ++sent_; }
  void count_received() { ++received_; }
  uint64_t sent() const { return sent_; }
  uint64_t received() const { return received_; }

 private:
  MessageKey key_for(Direction d, uint64_t number) const;

  Digest secret_{};
  size_t key_size_ = 0;
  Direction sending_;
  Direction receiving_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

// The info input of a message key: "tarvex control", the direction byte and
// the message number as 8 bytes, least significant first.
std::vector<uint8_t> message_key_info(Direction d, uint64_t number);

}  // namespace tarvex::control
