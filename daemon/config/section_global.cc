// The Global section (also entered by a Control header).
#include <climits>

#include "common/base64.h"
#include "daemon/config/reading.h"
#include "daemon/config/rsa_module.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"
#include "daemon/platform/system.h"

namespace tarvex {
namespace {

using Setter = int (*)(GlobalSettings&, const std::string&);

int set_once(std::optional<std::string>& field, const std::string& value, const char* message) {
  if (field) {
    log_message(kLogConfig, nullptr, "%s", message);
    return 1;
  }
  field = value;
  return 0;
}

int set_priority(GlobalSettings&, const std::string& v) {
  const size_t comma = v.find(',');
  if (comma == std::string::npos) return 1;
  const int32_t cls = parse_number(std::string_view(v).substr(0, comma));
  const int32_t delta = parse_number(std::string_view(v).substr(comma + 1));
  if (cls < 1 || cls > 4 || delta < -31 || delta > 31) return 1;
  log_message(kLogEvent, nullptr, "Setting priority to %d,%d\n", cls, delta);
  if (const int rc = platform::set_process_priority(cls, delta); rc != 0) {
    log_message(kLogProcess, nullptr, "DosSetpriority for %d,%d failed with %d\n", cls, delta, rc);
    log_message(kLogProcess, nullptr, "%s\n", platform::error_text(rc).c_str());
  }
  return 0;
}

int set_rsakey(GlobalSettings& g, const std::string& v) {
  SecretBytes key;
  if (load_rsa_key(v, &key) != 0) {
    log_message(kLogConfig, nullptr, "Error loading RSA key\n");
    return 1;
  }
  // Without the module the file is checked but no key is kept.
  if (rsa_module()) g.rsa_key = std::move(key);
  return 0;
}

int set_pidfile(GlobalSettings& g, const std::string& v) {
  return set_once(g.pidfile, v, "Multiple pid files defined\n");
}
int set_logfile(GlobalSettings& g, const std::string& v) {
  return set_once(g.logfile, v, "Multiple log files defined\n");
}
int set_userlog(GlobalSettings& g, const std::string& v) {
  return set_once(g.userlog, v, "Multiple user log files defined\n");
}
int set_controllogin(GlobalSettings& g, const std::string& v) {
  return set_once(g.controllogin, v, "Multiple control logins defined\n");
}

int set_controlpass(GlobalSettings& g, const std::string& v) {
  if (g.control_digest) {
    log_message(kLogConfig, nullptr, "Multiple control passwords defined\n");
    return 1;
  }
  Digest33 digest{};
  if (base64_decode(v.c_str(), digest.data(), digest.size()) < 0) {
    log_message(kLogConfig, nullptr, "Failed to decode base 64 string %s\n", v.c_str());
    return 1;
  }
  g.control_digest = digest;
  return 0;
}

int set_loglevel(GlobalSettings& g, const std::string& v) {
  int32_t n = 0;
  if (!parse_number_zero_exact(v, &n) || n < 0) return 1;
  g.loglevel = n;
  return 0;
}

// -1, or 1 and more.
bool minus_one_or_positive(const std::string& v, int32_t* n) {
  *n = parse_number(v);
  return *n == -1 || *n >= 1;
}

int set_maxusers(GlobalSettings& g, const std::string& v) {
  return minus_one_or_positive(v, &g.maxusers) ? 0 : 1;
}
int set_initordinal(GlobalSettings& g, const std::string& v) {
  return minus_one_or_positive(v, &g.initordinal) ? 0 : 1;
}

int set_bind(GlobalSettings& g, const std::string& v) {
  return bind_value_key(v, 0, &g.bind_address, &g.bind_port);
}
int set_controlbind(GlobalSettings& g, const std::string& v) {
  return bind_value_key(v, 1, &g.control_address, &g.control_port);
}

int set_timeout(GlobalSettings& g, const std::string& v) {
  int32_t ms = 0;
  if (!parse_timeout_seconds(v, &ms)) return 1;
  g.timeout = ms;
  return 0;
}

int set_rereadfailure(GlobalSettings& g, const std::string& v) {
  if (iequals(v, "exit")) {
    g.rereadfailure = RereadFailure::kExit;
  } else if (iequals(v, "keep")) {
    g.rereadfailure = RereadFailure::kKeep;
  } else {
    return 1;
  }
  return 0;
}

// "on" or "off", in any case.
int set_keepmappers(GlobalSettings& g, const std::string& v) {
  if (!iequals(v, "on") && !iequals(v, "off")) return 1;
  g.keepmappers = iequals(v, "on");
  return 0;
}

int set_fintimeout(GlobalSettings& g, const std::string& v) {
  return parse_timeout_seconds(v, &g.fintimeout) ? 0 : 1;
}

int set_keepalive(GlobalSettings& g, const std::string& v) {
  const int32_t seconds = parse_number(v);
  if (seconds < 1 || seconds > kKeepaliveMaxSeconds) return 1;
  g.keepalive = seconds;
  return 0;
}

struct Key {
  const char* name;
  Setter set;
};

constexpr Key kKeys[] = {
    {"priority", set_priority},
    {"rsakey", set_rsakey},
    {"pidfile", set_pidfile},
    {"logfile", set_logfile},
    {"userlog", set_userlog},
    {"controllogin", set_controllogin},
    {"controlpass", set_controlpass},
    {"loglevel", set_loglevel},
    {"maxusers", set_maxusers},
    {"initordinal", set_initordinal},
    {"bind", set_bind},
    {"controlbind", set_controlbind},
    {"timeout", set_timeout},
    {"rereadfailure", set_rereadfailure},

    {"keepmappers", set_keepmappers},
    {"fintimeout", set_fintimeout},
    {"keepalive", set_keepalive},
};

}  // namespace

int bind_value_key(const std::string& value, int min_port, uint32_t* addr, uint16_t* port) {
  if (!bind_port_is_digits(value)) {
    log_message(kLogConfig, nullptr, "Bind value '%s' has no port number\n", value.c_str());
    return 1;
  }
  return parse_bind_value(value, min_port, addr, port) ? 0 : 1;
}

int global_line(Reading& r, Tokens tokens) {
  GlobalSettings& g = r.parsed.global;
  if (iequals(tokens[0], "controlips")) {
    return parse_address_list(tokens.subspan(1), &g.control_ranges, &g.control_names) ? 0 : 1;
  }
  for (const Key& key : kKeys) {
    if (!iequals(tokens[0], key.name)) continue;
    if (tokens.size() != 2) return 1;
    return key.set(g, tokens[1]);
  }
  return 1;
}

}  // namespace tarvex
