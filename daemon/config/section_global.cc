// The Global section (also entered by a Control header).
#include <algorithm>
#include <climits>
#include <vector>

#include "common/base64.h"
#include "daemon/config/entry_keys.h"
#include "daemon/config/rsa_module.h"
#include "daemon/log/log.h"
#include "daemon/platform/system.h"

namespace tarvex {
namespace {

using G = GlobalSettings;

Reason set_once(std::optional<std::string>& field, const std::string& value, const char* message) {
  if (field) {
    log_message(kLogConfig, nullptr, "%s", message);
    return Reason::logged();
  }
  field = value;
  return {};
}

Reason set_controlips(Reading& r, G& g, Tokens v) {
  return ip_values(r, v, &g.control_ranges, &g.control_names);
}

Reason set_proxyips(Reading&, G& g, Tokens v) { return proxy_values(v, &g.proxy_ranges); }
Reason set_controlproxyips(Reading&, G& g, Tokens v) {
  return proxy_values(v, &g.controlproxy_ranges);
}

Reason set_priority(Reading&, G&, Tokens v) {
  const std::string_view text = v[0];
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return "priority is class,delta, as 2,0";
  const int32_t cls = parse_number(text.substr(0, comma));
  const int32_t delta = parse_number(text.substr(comma + 1));
  if (cls < 1 || cls > 4 || delta < -31 || delta > 31)
    return "the priority class is 1 to 4 and the delta -31 to 31";
  log_message(kLogEvent, nullptr, "Setting priority to %d,%d\n", cls, delta);
  if (const int rc = platform::set_process_priority(cls, delta); rc != 0) {
    log_message(kLogProcess, nullptr, "DosSetpriority for %d,%d failed with %d\n", cls, delta, rc);
    log_message(kLogProcess, nullptr, "%s\n", platform::error_text(rc).c_str());
  }
  return {};
}

Reason set_rsakey(Reading&, G& g, Tokens v) {
  SecretBytes key;
  if (load_rsa_key(v[0], &key) != 0) {
    log_message(kLogConfig, nullptr, "Error loading RSA key\n");
    return Reason::logged();
  }
  // Without the module the file is checked but no key is kept.
  if (rsa_module()) g.rsa_key = std::move(key);
  return {};
}

Reason set_pidfile(Reading&, G& g, Tokens v) {
  return set_once(g.pidfile, v[0], "Multiple pid files defined\n");
}
Reason set_logfile(Reading&, G& g, Tokens v) {
  return set_once(g.logfile, v[0], "Multiple log files defined\n");
}
Reason set_userlog(Reading&, G& g, Tokens v) {
  return set_once(g.userlog, v[0], "Multiple user log files defined\n");
}
Reason set_controllogin(Reading&, G& g, Tokens v) {
  return set_once(g.controllogin, v[0], "Multiple control logins defined\n");
}

Reason set_controlpass(Reading&, G& g, Tokens v) {
  if (g.control_digest) {
    log_message(kLogConfig, nullptr, "Multiple control passwords defined\n");
    return Reason::logged();
  }
  Digest33 digest{};
  if (base64_decode(v[0].c_str(), digest.data(), digest.size()) < 0) {
    log_message(kLogConfig, nullptr, "Failed to decode base 64 string %s\n", v[0].c_str());
    return Reason::logged();
  }
  g.control_digest = digest;
  return {};
}

Reason set_loglevel(Reading&, G& g, Tokens v) {
  int32_t n = 0;
  if (!parse_number_zero_exact(v[0], &n) || n < 0)
    return "loglevel is a number 0 or more (0 written \"0\")";
  g.loglevel = n;
  return {};
}

// -1, or 1 and more.
bool minus_one_or_positive(const std::string& v, int32_t* n) {
  *n = parse_number(v);
  // 0 is refused, as is anything below -1. *n is assigned before this test, so the setting holds
  // the parsed value even when the result is false; callers must go by the result.
  return *n == -1 || *n >= 1;
}

Reason set_maxusers(Reading&, G& g, Tokens v) {
  if (!minus_one_or_positive(v[0], &g.maxusers)) return "maxusers is -1 or a number 1 or more";
  return {};
}
Reason set_initordinal(Reading&, G& g, Tokens v) {
  if (!minus_one_or_positive(v[0], &g.initordinal))
    return "initordinal is -1 or a number 1 or more";
  return {};
}

// With ipv6 on, several bind values joined by commas, a listener each
// ("127.0.0.1:1080,[::1]:1080"); port 0 (no listener) stands alone.
Reason set_bind(Reading&, G& g, Tokens v) {
  const std::string& text = v[0];
  if (!g.ipv6 || text.find(',') == std::string::npos) {
    g.bind_more.clear();
    return bind_value_key(text, 0, &g.bind_address, &g.bind_port, g.ipv6);
  }
  std::vector<platform::Endpoint> binds;
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    platform::Endpoint at;
    uint16_t port = 0;
    if (Reason verdict = bind_value_key(text.substr(start, comma - start), 1, &at, &port, true);
        !verdict.accepted())
      return verdict;
    at.set_port_net(htons(port));
    if (std::find(binds.begin(), binds.end(), at) != binds.end())
      return quoted(platform::endpoint_string(at)) + " is bound twice";
    binds.push_back(at);
    start = comma + 1;
  }
  if (binds.size() > kMaxBinds)
    return "bind takes " + std::to_string(kMaxBinds) + " values at most";
  g.bind_port = static_cast<uint16_t>(binds.front().port());
  g.bind_address = binds.front();
  g.bind_address.set_port_net(0);
  g.bind_more.assign(binds.begin() + 1, binds.end());
  return {};
}
Reason set_controlbind(Reading&, G& g, Tokens v) {
  return bind_value_key(v[0], 1, &g.control_address, &g.control_port, g.ipv6);
}

// "on" or "off": IPv6 in the lines that follow it, and IPv6 reached.
Reason set_ipv6(Reading&, G& g, Tokens v) {
  if (!iequals(v[0], "on") && !iequals(v[0], "off"))
    return "ipv6 is on or off, not " + quoted(v[0]);
  g.ipv6 = iequals(v[0], "on");
  return {};
}

Reason set_timeout(Reading&, G& g, Tokens v) { return seconds_value("timeout", v[0], &g.timeout); }
Reason set_fintimeout(Reading&, G& g, Tokens v) {
  return seconds_value("fintimeout", v[0], &g.fintimeout);
}

Reason set_parkidle(Reading&, G& g, Tokens v) {
  return seconds_value("parkidle", v[0], &g.parkidle);
}

Reason set_rereadfailure(Reading&, G& g, Tokens v) {
  if (iequals(v[0], "exit")) {
    g.rereadfailure = RereadFailure::kExit;
  } else if (iequals(v[0], "keep")) {
    g.rereadfailure = RereadFailure::kKeep;
  } else {
    return "rereadfailure is exit or keep, not " + quoted(v[0]);
  }
  return {};
}

// "on" or "off", in any case.
Reason set_keepmappers(Reading&, G& g, Tokens v) {
  if (!iequals(v[0], "on") && !iequals(v[0], "off"))
    return "keepmappers is on or off, not " + quoted(v[0]);
  g.keepmappers = iequals(v[0], "on");
  return {};
}

Reason set_keepalive(Reading&, G& g, Tokens v) {
  const int32_t seconds = parse_number(v[0]);
  if (seconds < 1 || seconds > kKeepaliveMaxSeconds)
    return "keepalive is seconds, 1 to " + std::to_string(kKeepaliveMaxSeconds);
  g.keepalive = seconds;
  return {};
}

// In the order the documentation gives them, which an unknown key's reason
// lists; rereadfailure and what follows it are additions of this project.
constexpr Key<G> kKeys[] = {
    {"bind", Arity::kOne, set_bind},
    {"maxusers", Arity::kOne, set_maxusers},
    {"timeout", Arity::kOne, set_timeout},
    {"loglevel", Arity::kOne, set_loglevel},
    {"logfile", Arity::kOne, set_logfile},
    {"userlog", Arity::kOne, set_userlog},
    {"pidfile", Arity::kOne, set_pidfile},
    {"priority", Arity::kOne, set_priority},
    {"controlbind", Arity::kOne, set_controlbind},
    {"controlips", Arity::kAny, set_controlips},
    {"controllogin", Arity::kOne, set_controllogin},
    {"controlpass", Arity::kOne, set_controlpass},
    {"rsakey", Arity::kOne, set_rsakey},
    {"initordinal", Arity::kOne, set_initordinal},
    {"rereadfailure", Arity::kOne, set_rereadfailure},
    {"keepmappers", Arity::kOne, set_keepmappers},
    {"fintimeout", Arity::kOne, set_fintimeout},
    {"keepalive", Arity::kOne, set_keepalive},
    {"parkidle", Arity::kOne, set_parkidle},
    {"proxyips", Arity::kAny, set_proxyips},
    {"controlproxyips", Arity::kAny, set_controlproxyips},
    {"ipv6", Arity::kOne, set_ipv6},
};

}  // namespace

Reason bind_value_key(const std::string& value, int min_port, platform::Endpoint* addr,
                      uint16_t* port, bool ipv6) {
  if (!bind_port_is_digits(value))
    log_message(kLogConfig, nullptr, "Bind value '%s' has no port number\n", value.c_str());
  std::string why;
  platform::Endpoint e;
  if (!parse_bind_value(value, min_port, &e, &why, ipv6)) return why;
  *port = static_cast<uint16_t>(e.port());
  e.set_port_net(0);
  *addr = e;
  return {};
}

Reason seconds_value(std::string_view key, std::string_view value, int32_t* ms) {
  if (!parse_timeout_seconds(value, ms))
    return std::string(key) + " is seconds, 1 to " + std::to_string(kMaxTimeoutSeconds);
  return {};
}

std::vector<std::string_view> global_keys() { return key_names<G>(kKeys); }

Reason global_line(Reading& r, Tokens tokens) {
  return apply_key<G>(kKeys, "Global", r, r.parsed.global, tokens);
}

}  // namespace tarvex
