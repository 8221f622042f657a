// Control framing and key derivation through libsodium's HMAC-SHA256.
#include "common/control_protocol.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tarvex::control {

namespace {

// Builds and checks greeting frames and derives a separate key for each message. SessionKeys
// extracts one secret from the static key and both nonces, then expands it with direction and
// number whenever a key is asked for, so message keys are not stored. The caller advances the
// number with count_sent() or count_received(); until then the same key comes back.
constexpr std::string_view kInfoLabel = "tarvex control";

void ensure_sodium() {
  static const int rc = sodium_init();
  (void)rc;
}

// An empty span may have no address; libsodium wants one even for no bytes.
const uint8_t* bytes_of(std::span<const uint8_t> s) {
  static const uint8_t none = 0;
  return s.empty() ? &none : s.data();
}

// Feeds the parts one after another, so the result is the HMAC of their concatenation and an
// omitted part adds nothing. The state depends on the key and is wiped before returning.
Digest hmac(std::span<const uint8_t> key, std::span<const uint8_t> a,
            std::span<const uint8_t> b = {}, std::span<const uint8_t> c = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, bytes_of(key), key.size());
  crypto_auth_hmacsha256_update(&st, bytes_of(a), a.size());
  crypto_auth_hmacsha256_update(&st, bytes_of(b), b.size());
  crypto_auth_hmacsha256_update(&st, bytes_of(c), c.size());
  Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace

Nonce random_nonce() {
  ensure_sodium();
  Nonce n{};
  randombytes_buf(n.data(), n.size());
  return n;
}

// Layout: 2 length bytes, 4 magic bytes, 32 nonce bytes, 38 in all; the length field holds 36.
std::array<uint8_t, kGreetingFrameSize> make_greeting(const Nonce& nonce) {
  std::array<uint8_t, kGreetingFrameSize> frame{};
  put_frame_length(kGreetingBodySize, frame.data());
  std::copy(kGreetingMagic.begin(), kGreetingMagic.end(), frame.begin() + kFrameHeaderSize);
  std::copy(nonce.begin(), nonce.end(), frame.begin() + kFrameHeaderSize + kGreetingMagic.size());
  return frame;
}

bool parse_greeting(std::span<const uint8_t> body, Nonce* nonce) {
  // The exact size check must come first: the comparison and the copy below rely on it to stay in
  // range.
  if (body.size() != kGreetingBodySize) return false;
  if (!std::equal(kGreetingMagic.begin(), kGreetingMagic.end(), body.begin())) return false;
  std::copy(body.begin() + kGreetingMagic.size(), body.end(), nonce->begin());
  return true;
}

Digest hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  ensure_sodium();
  return hmac(salt, ikm);
}

bool hkdf_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
  // This limit also keeps the one-byte counter from wrapping early: 8160 bytes end with block 255.
  if (out.size() > kMaxKeySize) return false;
  ensure_sodium();
  Digest block{};
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    const uint8_t counter[1] = {i};
    // Each block chains on the one before, except the first, which has none. For 40 bytes, block 1
    // gives 32 and block 2 the last 8.
    block = i == 1 ? hmac(prk, info, counter) : hmac(prk, block, info, counter);
    size_t n = std::min(block.size(), out.size() - done);
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
  }
  sodium_memzero(block.data(), block.size());
  return true;
}

MessageKey::~MessageKey() {
  // A moved-from key holds no bytes and has nothing to wipe.
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

std::vector<uint8_t> message_key_info(Direction d, uint64_t number) {
  std::vector<uint8_t> info(kInfoLabel.begin(), kInfoLabel.end());
  info.push_back(static_cast<uint8_t>(d));
  // Number 258 becomes the bytes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) info.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return info;
}

SessionKeys::SessionKeys(std::span<const uint8_t> static_key, const Nonce& daemon_nonce,
                         const Nonce& client_nonce, Direction sending)
    : key_size_(static_key.size()),
      sending_(sending),
      receiving_(sending == Direction::kToDaemon ? Direction::kToClient : Direction::kToDaemon) {
  std::array<uint8_t, 2 * kNonceSize> salt{};
  // The daemon's nonce goes first on both sides, whichever one is sending; otherwise the two would
  // derive different secrets.
  std::copy(daemon_nonce.begin(), daemon_nonce.end(), salt.begin());
  std::copy(client_nonce.begin(), client_nonce.end(), salt.begin() + kNonceSize);
  secret_ = hkdf_extract(salt, static_key);
}

SessionKeys::~SessionKeys() { sodium_memzero(secret_.data(), secret_.size()); }

MessageKey SessionKeys::key_for(Direction d, uint64_t number) const {
  // An unusable static key size yields an empty key instead of a derived one.
  MessageKey key(valid() ? key_size_ : 0);
  if (valid()) hkdf_expand(secret_, message_key_info(d, number), key.span());
  return key;
}

}  // namespace tarvex::control
