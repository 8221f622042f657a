// The TcpMap and UdpMap sections: one port mapper each.
#include <arpa/inet.h>

#include "daemon/config/entry_keys.h"

namespace tarvex {
namespace {

using Key = int (*)(Reading&, MapperEntry&, Tokens);

int ip(Reading&, MapperEntry& m, Tokens t) { return ip_key(t, &m.ip_ranges, &m.ip_names); }
// The handlers receive the whole line, key word included; here the key word is cut off because
// mapper_dest_line expects only the values.
int dest(Reading& r, MapperEntry& m, Tokens t) { return mapper_dest_line(r, m, t.subspan(1)); }

// Inside this namespace the name hides the socket call bind(), so the key table below refers to
// this handler. The same holds for shutdown. The value is parsed into locals, and the mapper's
// address changes only once the line is accepted.
int bind(Reading&, MapperEntry& m, Tokens t) {
  uint32_t addr = 0;
  uint16_t port = 0;
  if (t.size() != 2 || bind_value_key(t[1], 1, &addr, &port) != 0) return 1;
  m.bind_addr = sockaddr_in{};
  m.bind_addr.sin_family = AF_INET;
  m.bind_addr.sin_port = htons(port);
  // Stored without conversion, unlike the port: bind_value_key has to deliver the address in
  // network byte order and the port in host order.
  m.bind_addr.sin_addr.s_addr = addr;
  return 0;
}

int timeout(Reading&, MapperEntry& m, Tokens t) { return timeout_key(t, &m.timeout); }
int handler(Reading&, MapperEntry& m, Tokens t) {
  return bind_function_key("handler", t, &m.handler);
}
int nextsocks(Reading& r, MapperEntry& m, Tokens t) { return nextsocks_key(r, t, &m.nextsocks); }
int logins(Reading& r, MapperEntry& m, Tokens t) { return logins_key(r, t, &m.logins); }
int auth(Reading&, MapperEntry& m, Tokens t) { return auth_key(t, &m.auth); }
int extpasswordauth(Reading&, MapperEntry& m, Tokens t) {
  return bind_function_key("extpasswordauth", t, &m.extpasswordauth);
}
int dynauth(Reading&, MapperEntry& m, Tokens t) {
  return bind_function_key("dynauth", t, &m.dynauth);
}
int shutdown(Reading&, MapperEntry& m, Tokens t) {
  return bind_function_key("shutdown", t, &m.shutdown);
}
int extdest(Reading&, MapperEntry& m, Tokens t) {
  return bind_function_key("extdest", t, &m.extdest);
}

// Says whether a key is limited to tcp mappers. The two limited kinds behave alike and differ only
// in the message that mapper_line logs.
enum TcpOnly : uint8_t { kAny, kAuthOption, kExtdestOption };

struct MapperKey {
  const char* name;
  Key apply;
  TcpOnly tcp_only;
};

// A new key that makes sense only for tcp must carry the matching tag; with kAny it would be
// accepted in a UdpMap section too.
constexpr MapperKey kKeys[] = {
    {"ip", ip, kAny},
    {"dest", dest, kAny},
    {"bind", bind, kAny},
    {"timeout", timeout, kAny},
    {"handler", handler, kAny},
    {"nextsocks", nextsocks, kAny},
    {"logins", logins, kAuthOption},
    {"auth", auth, kAuthOption},
    {"extpasswordauth", extpasswordauth, kAuthOption},
    {"dynauth", dynauth, kAuthOption},
    {"shutdown", shutdown, kAuthOption},
    {"extdest", extdest, kExtdestOption},
};

}  // namespace

int mapper_line(Reading& r, Tokens tokens) {
  // The section in force is the front entry, so its header must have put a mapper at the head of
  // the list before any key line arrives; front() on an empty list is undefined.
  MapperEntry& mapper = r.parsed.mappers.front();
  for (const MapperKey& key : kKeys) {
    if (!iequals(tokens[0], key.name)) continue;
    // Tested before the handler runs, so a refused option neither changes the mapper nor binds a
    // function. is_tcp therefore has to be set before the first key line.
    if (!mapper.is_tcp && key.tcp_only == kAuthOption) {
      log_message(kLogConfig, nullptr, "Auth options only valid for tcp portmaps\n");
      return 1;
    }
    if (!mapper.is_tcp && key.tcp_only == kExtdestOption) {
      log_message(kLogConfig, nullptr, "extdest options only valid for tcp portmaps\n");
      return 1;
    }
    return key.apply(r, mapper, tokens);
  }
  return 1;
}

}  // namespace tarvex
