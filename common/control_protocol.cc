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

int greeting_version(std::span<const uint8_t> body, Nonce* nonce) {
  constexpr size_t kName = kGreetingMagic.size() - 1;  // "TXC", then the version digit
  if (body.size() != kGreetingBodySize) return -1;
  if (!std::equal(kGreetingMagic.begin(), kGreetingMagic.begin() + kName, body.begin())) return -1;
  const uint8_t digit = body[kName];
  if (digit < '0' || digit > '9') return -1;
  std::copy(body.begin() + kGreetingMagic.size(), body.end(), nonce->begin());
  return digit - '0';
}

size_t padded_size(size_t n, size_t most) {
  if (n >= most) return 0;
  for (size_t size : kPadSizes) {
    if (size > n) return std::min(size, most);
  }
  return most;  // beyond the largest size only the limit is left
}

SecretBytes pad_message(std::span<const uint8_t> text, size_t size) {
  if (size <= text.size()) return {};
  ensure_sodium();
  SecretBytes out(size);
  std::copy(text.begin(), text.end(), out.begin());
  size_t padded = 0;
  // A block of the whole size pads to exactly that size.
  if (sodium_pad(&padded, out.data(), text.size(), size, out.size()) != 0 || padded != size)
    out.clear();
  return out;
}

long unpadded_size(std::span<const uint8_t> padded) {
  ensure_sodium();
  size_t n = 0;
  if (padded.empty() || sodium_unpad(&n, padded.data(), padded.size(), padded.size()) != 0)
    return -1;
  return static_cast<long>(n);
}

size_t largest_fitting(size_t room, const std::function<long(size_t)>& encoded_size) {
  auto fits = [&](size_t n) {
    const long e = encoded_size(n);
    return e > 0 && static_cast<size_t>(e) <= room;
  };
  if (!fits(1)) return 0;
  size_t lo = 1, hi = room;  // fits(lo) holds, hi + 1 does not
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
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
