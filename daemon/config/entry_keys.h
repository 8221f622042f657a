// Setters that the User and mapper key tables share; each takes the values
// after the key, as many as its row's arity says.
#pragma once

#include "daemon/config/key_table.h"
#include "daemon/log/log.h"

namespace tarvex {

// "module ordinal" into an extension function field.
template <class Fn>
Reason function_value(std::string_view key, Tokens values, ExtFn<Fn>* field) {
  if (bind_ext_function(key, values[0], values[1], field) == 0) return {};
  if (parse_number(values[1]) < 1)
    return "the ordinal " + quoted(values[1]) + " is no number 1 or more";
  return Reason::logged();
}

// One method number 0 to 254, 0 written exactly "0".
inline Reason auth_value(Tokens values, uint8_t* auth) {
  int32_t n = 0;
  if (!parse_number_zero_exact(values[0], &n) || n < 0 || n > 254)
    return "auth is a method number 0 to 254 (0 written \"0\")";
  *auth = static_cast<uint8_t>(n);
  return {};
}

// One server name, equal to a stored name.
inline Reason nextsocks_value(const Reading& r, Tokens values, const SocksServer** server) {
  const SocksServer* s = find_server_exact(r.parsed.servers, values[0]);
  if (!s) {
    log_message(kLogConfig, nullptr, "Socks server '%s' not found\n", values[0].c_str());
    return Reason::logged();
  }
  *server = s;
  return {};
}

// With the Global ipv6 on (set on an earlier line), IPv6 items too.
inline Reason ip_values(const Reading& r, Tokens values, std::list<AddressRange>* ranges,
                        std::list<HostPattern>* names) {
  std::string why;
  if (!parse_address_list(values, ranges, names, &why, r.parsed.global.ipv6)) return why;
  return {};
}

// proxyips: balancer addresses and prefixes, added to those of earlier lines.
inline Reason proxy_values(Tokens values, std::list<AddressRange>* ranges) {
  std::string why;
  if (!parse_proxy_list(values, ranges, &why)) return why;
  return {};
}

}  // namespace tarvex
