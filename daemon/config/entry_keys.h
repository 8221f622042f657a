// Key forms that User and mapper sections share.
#pragma once

#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"

namespace tarvex {

// "key module ordinal" into an extension function field.
template <class Fn>
int bind_function_key(const char* key, Tokens tokens, ExtFn<Fn>* field) {
  if (tokens.size() != 3) return 1;
  return bind_ext_function(key, tokens[1], tokens[2], field) == 0 ? 0 : 1;
}

// One number of seconds, 1 or more, into milliseconds.
inline int timeout_key(Tokens tokens, int32_t* timeout_ms) {
  if (tokens.size() != 2) return 1;
  return parse_timeout_seconds(tokens[1], timeout_ms) ? 0 : 1;
}

// One method number 0 to 254, 0 written exactly "0".
inline int auth_key(Tokens tokens, uint8_t* auth) {
  int32_t n = 0;
  if (tokens.size() != 2 || !parse_number_zero_exact(tokens[1], &n) || n < 0 || n > 254) return 1;
  *auth = static_cast<uint8_t>(n);
  return 0;
}

// One server name, equal to a stored name.
inline int nextsocks_key(const Reading& r, Tokens tokens, const SocksServer** server) {
  if (tokens.size() != 2) return 1;
  const SocksServer* s = find_server_exact(r.parsed.servers, tokens[1]);
  if (!s) {
    log_message(kLogConfig, nullptr, "Socks server '%s' not found\n", tokens[1].c_str());
    return 1;
  }
  *server = s;
  return 0;
}

inline int logins_key(const Reading& r, Tokens tokens, std::list<Credential>* logins) {
  return find_logins(r.parsed.logins, tokens.subspan(1), logins) ? 0 : 1;
}

inline int ip_key(Tokens tokens, std::list<AddressRange>* ranges, std::list<HostPattern>* names) {
  return parse_address_list(tokens.subspan(1), ranges, names) ? 0 : 1;
}

}  // namespace tarvex
