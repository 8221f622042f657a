// Wiping through libsodium, which the compiler cannot drop as a dead store.
#include "common/secret_bytes.h"

#include <sodium.h>

namespace tarvex {

void wipe_bytes(void* p, size_t n) {
  if (p && n > 0) sodium_memzero(p, n);
}

}  // namespace tarvex
