// See login_packets.h.
#include "probe/login_packets.h"

#include <cstring>

namespace probe {

namespace {

std::string not_a_mapper(uint8_t version) {
  return "not a mapper answer (version " + std::to_string(version) + ", 1 expected)";
}

}  // namespace

size_t build_login(uint8_t* buffer, std::string_view login, std::string_view password,
                   size_t* shown) {
  const size_t ulen = login.size() % 256;
  const size_t plen = password.size() % 256;
  size_t at = 0;
  buffer[at++] = kVersion;
  buffer[at++] = static_cast<uint8_t>(ulen);
  std::memcpy(buffer + at, login.data(), ulen);
  at += ulen;
  buffer[at++] = static_cast<uint8_t>(plen);
  *shown = at;  // the password itself is never printed
  std::memcpy(buffer + at, password.data(), plen);
  return at + plen;
}

std::string method_refusal(const uint8_t* answer) {
  if (answer[0] != kVersion) return not_a_mapper(answer[0]);
  if (answer[1] == kPasswordMethod) return "";
  if (answer[1] == kNoMethod) return "the mapper does not accept user name and password";
  return "the mapper asks for method " + std::to_string(answer[1]) + ", not 2";
}

std::string login_refusal(const uint8_t* answer) {
  if (answer[0] != kVersion) return not_a_mapper(answer[0]);
  if (answer[1] == 0) return "";
  return "login refused (status " + std::to_string(answer[1]) + ")";
}

}  // namespace probe
