// SHA-256 through libsodium.
#include "common/sha256.h"

#include <sodium.h>

namespace tarvex {

namespace {

void ensure_sodium() {
  // Thread-safe and idempotent; makes the library pick its fastest code paths.
  static const int rc = sodium_init();
  (void)rc;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  ensure_sodium();
  Sha256Digest d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool digest_matches(std::span<const uint8_t> stored, std::string_view password) {
  if (stored.size() < Sha256Digest{}.size()) return false;
  ensure_sodium();
  // The hash state and the digest of a password are wiped before they go.
  crypto_hash_sha256_state state;
  Sha256Digest d{};
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(password.data()),
                            password.size());
  crypto_hash_sha256_final(&state, d.data());
  const bool same = sodium_memcmp(stored.data(), d.data(), d.size()) == 0;
  sodium_memzero(&state, sizeof state);
  sodium_memzero(d.data(), d.size());
  return same;
}

}  // namespace tarvex
