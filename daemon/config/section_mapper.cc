// The TcpMap and UdpMap sections: one port mapper each.
#include <arpa/inet.h>

#include "daemon/config/entry_keys.h"

namespace tarvex {
namespace {

using M = MapperEntry;

Reason ip(Reading& r, M& m, Tokens v) { return ip_values(r, v, &m.ip_ranges, &m.ip_names); }
Reason dest(Reading& r, M& m, Tokens v) { return mapper_dest_line(r, m, v); }

Reason bind(Reading& r, M& m, Tokens v) {
  uint16_t port = 0;
  if (Reason verdict = bind_value_key(v[0], 1, &m.bind_addr, &port, r.parsed.global.ipv6);
      !verdict.accepted())
    return verdict;
  m.bind_addr.set_port_net(htons(port));
  return {};
}

Reason timeout(Reading&, M& m, Tokens v) { return seconds_value("timeout", v[0], &m.timeout); }
Reason handler(Reading&, M& m, Tokens v) { return function_value("handler", v, &m.handler); }
Reason nextsocks(Reading& r, M& m, Tokens v) { return nextsocks_value(r, v, &m.nextsocks); }
Reason logins(Reading& r, M& m, Tokens v) { return find_logins(r.parsed.logins, v, &m.logins); }
Reason auth(Reading&, M& m, Tokens v) { return auth_value(v, &m.auth); }
Reason extpasswordauth(Reading&, M& m, Tokens v) {
  return function_value("extpasswordauth", v, &m.extpasswordauth);
}
Reason dynauth(Reading&, M& m, Tokens v) { return function_value("dynauth", v, &m.dynauth); }
Reason shutdown(Reading&, M& m, Tokens v) { return function_value("shutdown", v, &m.shutdown); }
Reason extdest(Reading&, M& m, Tokens v) { return function_value("extdest", v, &m.extdest); }

// The login exchange is a TcpMap's alone.
Reason auth_option(const M& m) {
  if (m.is_tcp) return {};
  log_message(kLogConfig, nullptr, "Auth options only valid for tcp portmaps\n");
  return Reason::logged();
}
Reason extdest_option(const M& m) {
  if (m.is_tcp) return {};
  log_message(kLogConfig, nullptr, "extdest options only valid for tcp portmaps\n");
  return Reason::logged();
}
// A balancer in front and a header behind: a TcpMap's, as a datagram has
// no stream for a header to begin.
Reason proxy_option(const M& m) {
  if (m.is_tcp) return {};
  return "proxyips and sendproxy are a TcpMap's keys";
}
Reason proxyips(Reading&, M& m, Tokens v) { return proxy_values(v, &m.proxy_ranges); }
// The PROXY protocol header sent to the destination: version 2 only.
Reason sendproxy(Reading&, M& m, Tokens v) {
  if (!iequals(v[0], "v2")) return "sendproxy is v2, not " + quoted(v[0]);
  m.sendproxy = 2;
  return {};
}

constexpr Key<M> kKeys[] = {
    {"ip", Arity::kAny, ip},
    {"dest", Arity::kAny, dest},
    {"bind", Arity::kOne, bind},
    {"timeout", Arity::kOne, timeout},
    {"handler", Arity::kModuleOrdinal, handler},
    {"nextsocks", Arity::kOne, nextsocks},
    {"logins", Arity::kAny, logins, auth_option},
    {"auth", Arity::kOne, auth, auth_option},
    {"extpasswordauth", Arity::kModuleOrdinal, extpasswordauth, auth_option},
    {"dynauth", Arity::kModuleOrdinal, dynauth, auth_option},
    {"shutdown", Arity::kModuleOrdinal, shutdown, auth_option},
    {"extdest", Arity::kModuleOrdinal, extdest, extdest_option},
    {"proxyips", Arity::kAny, proxyips, proxy_option},
    {"sendproxy", Arity::kOne, sendproxy, proxy_option},
};

}  // namespace

std::vector<std::string_view> mapper_keys() { return key_names<M>(kKeys); }

Reason mapper_line(Reading& r, Tokens tokens) {
  return apply_key<M>(kKeys, "TcpMap/UdpMap", r, r.parsed.mappers.front(), tokens);
}

}  // namespace tarvex
