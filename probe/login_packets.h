// The packets of the mapper's login exchange as the probe makes and reads
// them; no system call here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace probe {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kPasswordMethod = 2;
constexpr uint8_t kNoMethod = 255;

// The offer of the first step: version 1, one method, method 2.
constexpr uint8_t kOffer[] = {kVersion, 1, kPasswordMethod};

// Writes 1, login length, login, password length, password into buffer
// (room for 513 bytes); lengths are one byte, taken modulo 256. Returns the
// packet's length; *shown is how much of it may be printed (all but the
// password).
size_t build_login(uint8_t* buffer, std::string_view login, std::string_view password,
                   size_t* shown);

// Why an answer of at least 2 bytes to the offer is not 1, 2; empty when it
// is.
std::string method_refusal(const uint8_t* answer);
// Why an answer of at least 2 bytes to the login is not 1, 0; empty when it
// is.
std::string login_refusal(const uint8_t* answer);

}  // namespace probe
