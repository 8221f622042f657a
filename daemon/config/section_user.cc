// The User section: one class of SOCKS clients, chosen by address.
#include "daemon/config/entry_keys.h"

namespace tarvex {
namespace {

using U = UserEntry;

Reason ip(Reading& r, U& u, Tokens v) { return ip_values(r, v, &u.ip_ranges, &u.ip_names); }
Reason rules(Reading& r, U& u, Tokens v) { return find_rules(r.parsed.rules, v, &u.rules); }
Reason logins(Reading& r, U& u, Tokens v) { return find_logins(r.parsed.logins, v, &u.logins); }
Reason auth(Reading&, U& u, Tokens v) { return auth_value(v, &u.auth); }
Reason timeout(Reading&, U& u, Tokens v) { return seconds_value("timeout", v[0], &u.timeout); }

Reason defrule(Reading&, U& u, Tokens v) {
  if (iequals(v[0], "deny")) {
    u.defrule = RuleAction::kDeny;
  } else if (iequals(v[0], "allow")) {
    u.defrule = RuleAction::kAllow;
  } else {
    return "defrule is allow or deny, not " + quoted(v[0]);
  }
  return {};
}

Reason denyproto(Reading&, U& u, Tokens v) {
  if (iequals(v[0], "socks4")) {
    u.denyproto = DenyProto::kSocks4;
  } else if (iequals(v[0], "socks5")) {
    u.denyproto = DenyProto::kSocks5;
  } else {
    std::string why = "denyproto is socks4 or socks5, not " + quoted(v[0]);
    if (iequals(v[0], "socks4a")) why += " (socks4 refuses SOCKS4a clients too)";
    return why;
  }
  return {};
}

Reason nextsocks(Reading& r, U& u, Tokens v) { return nextsocks_value(r, v, &u.nextsocks); }

Reason extpasswordauth(Reading&, U& u, Tokens v) {
  return function_value("extpasswordauth", v, &u.extpasswordauth);
}
Reason shutdown(Reading&, U& u, Tokens v) { return function_value("shutdown", v, &u.shutdown); }
Reason dynauth(Reading&, U& u, Tokens v) { return function_value("dynauth", v, &u.dynauth); }
Reason extrules(Reading&, U& u, Tokens v) { return function_value("extrules", v, &u.extrules); }
Reason handler(Reading&, U& u, Tokens v) { return function_value("handler", v, &u.handler); }

constexpr Key<U> kKeys[] = {
    {"ip", Arity::kAny, ip},
    {"rules", Arity::kAny, rules},
    {"logins", Arity::kAny, logins},
    {"auth", Arity::kOne, auth},
    {"timeout", Arity::kOne, timeout},
    {"defrule", Arity::kOne, defrule},
    {"denyproto", Arity::kOne, denyproto},
    {"nextsocks", Arity::kOne, nextsocks},
    {"extpasswordauth", Arity::kModuleOrdinal, extpasswordauth},
    {"shutdown", Arity::kModuleOrdinal, shutdown},
    {"dynauth", Arity::kModuleOrdinal, dynauth},
    {"extrules", Arity::kModuleOrdinal, extrules},
    {"handler", Arity::kModuleOrdinal, handler},
};

}  // namespace

std::vector<std::string_view> user_keys() { return key_names<U>(kKeys); }

Reason user_line(Reading& r, Tokens tokens) {
  return apply_key<U>(kKeys, "User", r, r.parsed.users.back(), tokens);
}

}  // namespace tarvex
