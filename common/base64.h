// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvex {

// Writes the text and a terminating NUL into out; returns the text's length,
// or -1 when text and NUL do not fit (4 * ceil(n / 3) + 1 bytes are needed).
int base64_encode(std::span<const uint8_t> in, char* out, size_t out_size);

// Decodes a NUL-terminated text. out may be null to count only. Returns the
// number of bytes decoded, or -1. White space is skipped anywhere; a text that
// ends with padding needs one byte more than the decoded length in out (a
// 32-byte digest decodes into a 33-byte buffer).
int base64_decode(const char* text, uint8_t* out, size_t out_size);

}  // namespace tarvex
