/*
 * An rsa module that reports absurd sizes: a key of 2 GiB and output buffers
 * of 2 GiB. The daemon and the check tool must refuse it, not allocate.
 */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t rsa_info(int32_t* key_size, int32_t* second) {
  if (key_size) *key_size = INT32_MAX;
  if (second) *second = 0;
  return 0;
}

EXPORT int32_t rsa_bufsize(int32_t length, int32_t direction, const uint8_t* key, int32_t zero) {
  (void)length;
  (void)direction;
  (void)key;
  (void)zero;
  return INT32_MAX;
}

EXPORT int32_t rsa_encode(const uint8_t* key, const uint8_t* in, int32_t in_len, uint8_t* out,
                          int32_t* out_len, int32_t zero) {
  (void)key, (void)in, (void)in_len, (void)out, (void)out_len, (void)zero;
  return 1;
}

EXPORT int32_t rsa_decode(const uint8_t* key, const uint8_t* in, int32_t in_len, uint8_t* out,
                          int32_t* out_len, int32_t zero) {
  (void)key, (void)in, (void)in_len, (void)out, (void)out_len, (void)zero;
  return 1;
}
