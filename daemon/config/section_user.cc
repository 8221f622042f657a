// The User section: one class of SOCKS clients, chosen by address.
#include "daemon/config/entry_keys.h"

namespace tarvex {
namespace {

using Key = int (*)(Reading&, UserEntry&, Tokens);

int ip(Reading&, UserEntry& u, Tokens t) { return ip_key(t, &u.ip_ranges, &u.ip_names); }
int rules(Reading& r, UserEntry& u, Tokens t) {
  return find_rules(r.parsed.rules, t.subspan(1), &u.rules) ? 0 : 1;
}
int logins(Reading& r, UserEntry& u, Tokens t) { return logins_key(r, t, &u.logins); }
int auth(Reading&, UserEntry& u, Tokens t) { return auth_key(t, &u.auth); }
int timeout(Reading&, UserEntry& u, Tokens t) { return timeout_key(t, &u.timeout); }

int defrule(Reading&, UserEntry& u, Tokens t) {
  if (t.size() != 2) return 1;
  if (iequals(t[1], "deny")) {
    u.defrule = RuleAction::kDeny;
  } else if (iequals(t[1], "allow")) {
    u.defrule = RuleAction::kAllow;
  } else {
    return 1;
  }
  return 0;
}

int denyproto(Reading&, UserEntry& u, Tokens t) {
  if (t.size() != 2) return 1;
  if (iequals(t[1], "socks4")) {
    u.denyproto = DenyProto::kSocks4;
  } else if (iequals(t[1], "socks5")) {
    u.denyproto = DenyProto::kSocks5;
  } else {
    return 1;
  }
  return 0;
}

int nextsocks(Reading& r, UserEntry& u, Tokens t) { return nextsocks_key(r, t, &u.nextsocks); }

int extpasswordauth(Reading&, UserEntry& u, Tokens t) {
  return bind_function_key("extpasswordauth", t, &u.extpasswordauth);
}
int shutdown(Reading&, UserEntry& u, Tokens t) {
  return bind_function_key("shutdown", t, &u.shutdown);
}
int dynauth(Reading&, UserEntry& u, Tokens t) {
  return bind_function_key("dynauth", t, &u.dynauth);
}
int extrules(Reading&, UserEntry& u, Tokens t) {
  return bind_function_key("extrules", t, &u.extrules);
}
int handler(Reading&, UserEntry& u, Tokens t) {
  return bind_function_key("handler", t, &u.handler);
}

struct UserKey {
  const char* name;
  Key apply;
};

constexpr UserKey kKeys[] = {
    {"ip", ip},
    {"rules", rules},
    {"logins", logins},
    {"auth", auth},
    {"timeout", timeout},
    {"defrule", defrule},
    {"denyproto", denyproto},
    {"nextsocks", nextsocks},
    {"extpasswordauth", extpasswordauth},
    {"shutdown", shutdown},
    {"dynauth", dynauth},
    {"extrules", extrules},
    {"handler", handler},
};

}  // namespace

int user_line(Reading& r, Tokens tokens) {
  UserEntry& user = r.parsed.users.back();
  for (const UserKey& key : kKeys) {
    if (iequals(tokens[0], key.name)) return key.apply(r, user, tokens);
  }
  return 1;
}

}  // namespace tarvex
