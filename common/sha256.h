// SHA-256 digests of passwords and their constant-time check.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvex {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view text);

// Whether SHA-256 of password equals the first 32 bytes of stored, compared
// in constant time. stored must hold at least 32 bytes.
bool digest_matches(std::span<const uint8_t> stored, std::string_view password);

}  // namespace tarvex
