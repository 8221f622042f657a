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
  const Sha256Digest d = sha256(password);
  return sodium_memcmp(stored.data(), d.data(), d.size()) == 0;
}

}  // namespace tarvex
