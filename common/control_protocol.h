// The control connection's framing and per-connection keys: shared by the
// daemon and tarvexctl, free of sockets and of the cipher module.
//
// A frame is a 16-bit length, least significant byte first, and that many
// body bytes. When a connection opens, each side sends one greeting frame
// (kGreetingMagic and a fresh random nonce, not encoded). From then on every
// body is the cipher module's output for one message, made with a key of its
// own: HKDF-SHA256 over the static key and both nonces, then over the
// message's direction and number. A recorded frame therefore decodes only at
// its own place in its own connection; a replayed, reordered or dropped frame
// fails to decode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

constexpr size_t kNonceSize = 32;
using Nonce = std::array<uint8_t, kNonceSize>;
// "TXC1": names the protocol and its version, so that a peer that speaks
// another one is told apart from a wrong key.
constexpr std::array<uint8_t, 4> kGreetingMagic = {'T', 'X', 'C', '1'};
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
// Whether body is a greeting; fills nonce when it is.
bool parse_greeting(std::span<const uint8_t> body, Nonce* nonce);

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
  ~MessageKey();
  MessageKey(MessageKey&&) = default;
  MessageKey& operator=(MessageKey&&) = default;
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t> span() { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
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
