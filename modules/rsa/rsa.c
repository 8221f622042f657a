/*
 * The rsa module of tarvex: encrypts and decrypts control messages.
 *
 * Despite its historical name it uses XChaCha20-Poly1305 (libsodium): every
 * message gets a fresh random 24-byte nonce, and the 16-byte tag makes any
 * change to a frame on the wire fail to decode. The key blob is the 32-byte
 * key, the same for both directions (tarvex-keygen writes one).
 *
 * Encoded message: nonce (24 bytes) | ciphertext | tag (16 bytes).
 * rsa_info's second value is that overhead (40).
 *
 * Error codes: 1 bad arguments, 2 output buffer too small, 3 message altered
 * or not made with this key, 4 the cipher library cannot start.
 */
#include <sodium.h>
#include <stdint.h>

#define RSA_EXPORT __attribute__((visibility("default")))

enum {
  kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES,
  kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
  kOverhead =
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES,
};

enum { kBadArguments = 1, kBufferTooSmall = 2, kAuthFailed = 3, kNoCipher = 4 };

/* Largest message handled: keeps every size inside the 32-bit arguments. */
#define MAX_MESSAGE (INT32_MAX - kOverhead)

RSA_EXPORT int32_t rsa_info(int32_t* key_size, int32_t* second) {
  if (key_size) *key_size = kKeySize;
  if (second) *second = kOverhead;
  return 0;
}

RSA_EXPORT int32_t rsa_bufsize(int32_t length, int32_t direction, const uint8_t* key,
                               int32_t zero) {
  (void)key;
  (void)zero;
  if (length < 0 || length > MAX_MESSAGE) return 0;
  if (direction == 1) return length + kOverhead;
  return length >= kOverhead ? length - kOverhead : 0;
}

RSA_EXPORT int32_t rsa_encode(const uint8_t* key, const uint8_t* in, int32_t in_len, uint8_t* out,
                              int32_t* out_len, int32_t zero) {
  (void)zero;
  if (!key || !out || !out_len || in_len < 0 || in_len > MAX_MESSAGE || (!in && in_len > 0))
    return kBadArguments;
  if (*out_len < in_len + kOverhead) return kBufferTooSmall;
  if (sodium_init() < 0) return kNoCipher;
  randombytes_buf(out, kNonceSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kNonceSize, &written, in, (size_t)in_len, NULL,
                                             0, NULL, out, key);
  *out_len = (int32_t)(written + kNonceSize);
  return 0;
}

RSA_EXPORT int32_t rsa_decode(const uint8_t* key, const uint8_t* in, int32_t in_len, uint8_t* out,
                              int32_t* out_len, int32_t zero) {
  (void)zero;
  if (!key || !in || !out_len || in_len < 0) return kBadArguments;
  if (in_len < kOverhead) return kAuthFailed; /* too short to be a message at all */
  if (!out && in_len > kOverhead) return kBadArguments;
  if (sodium_init() < 0) return kNoCipher;
  /* The output buffer holds rsa_bufsize(in_len, 0) bytes: exactly the text. */
  unsigned char spare;
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out ? out : &spare, &written, NULL, in + kNonceSize,
          (unsigned long long)(in_len - kNonceSize), NULL, 0, in, key) != 0)
    return kAuthFailed;
  *out_len = (int32_t)written;
  return 0;
}
