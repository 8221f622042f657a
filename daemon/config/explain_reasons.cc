// Why a line was rejected, found again with the reader's own value parsers.
#include <algorithm>

#include "daemon/config/explain.h"
#include "daemon/config/reading.h"
#include "daemon/config/values.h"

namespace tarvex {

// Built piece by piece: GCC 12 at -O3 sees a false overlap in "'" + text.
std::string quoted(std::string_view text) {
  std::string out;
  // Makes room for both quote marks at once, so the appends do not have to grow the string.
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

namespace {

std::string words(size_t n) { return std::to_string(n) + (n == 1 ? " word" : " words"); }

bool looks_ipv6(std::string_view t) {
  return (!t.empty() && t[0] == '[') || std::count(t.begin(), t.end(), ':') >= 2;
}

std::string address_reason(std::string_view text) {
  if (looks_ipv6(text)) return quoted(text) + " is an IPv6 address; only IPv4 addresses are read";
  return quoted(text) + " is no IPv4 address";
}

// Why token, which holds ":" or "/", is no address item.
std::string item_reason(std::string_view token) {
  // Tested before the slash, so that "fd00::/8" is reported as IPv6 and not for its prefix length.
  if (looks_ipv6(token)) return address_reason(token);
  uint32_t addr = 0;
  if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
    if (!parse_address(token.substr(0, slash), &addr))
      return address_reason(token.substr(0, slash));
    const std::string_view rest = token.substr(slash + 1);
    if (rest.find('.') != std::string_view::npos) return quoted(rest) + " is no dotted mask";
    return "the prefix length of " + quoted(token) + " is not 1 to 32";
  }
  if (token.find(':') != std::string_view::npos)
    return quoted(token) + ": an address list holds addresses, not ports";
  if (const size_t dash = token.find('-'); dash != std::string_view::npos) {
    if (!parse_address(token.substr(0, dash), &addr)) return address_reason(token.substr(0, dash));
    return address_reason(token.substr(dash + 1));
  }
  return address_reason(token);
}

// The first item of an address list that is neither an item nor a pattern.
std::string list_reason(Tokens items) {
  // An item that fails to parse but holds no colon or slash is passed over, since the reader takes
  // it as a host pattern. An empty result means that no item could be blamed.
  for (const std::string& t : items) {
    AddressRange r;
    if (!parse_address_item(t, &r) && t.find_first_of(":/") != std::string::npos)
      return item_reason(t);
  }
  return "";
}

bool one_of(std::string_view key, std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return iequals(key, k); });
}

// The callers pass the same list that they tested the key against, so the message names exactly
// the keys this check knows.
std::string unknown_key(std::string_view key, const char* section,
                        std::initializer_list<const char*> keys) {
  std::string list;
  for (const char* k : keys) list += (list.empty() ? "" : ", ") + std::string(k);
  return "unknown key " + quoted(key) + " in section " + section + " (keys: " + list + ")";
}

// min_port is 0 for the Global bind, where port 0 may be written, and 1 for controlbind and a
// mapper's bind.
std::string bind_reason(std::string_view v, int min_port) {
  if (looks_ipv6(v)) return address_reason(v);
  const std::string_view port = bind_port_text(v);
  if (!bind_port_is_digits(v)) return "write [address:]port, the port in digits, as 127.0.0.1:1080";
  uint32_t addr = 0;
  // The port text is shorter than v only when an address stands before it. For "1080" the sizes
  // are equal and no address is checked; for "10.0.0.x:1080" the part before the last colon is
  // parsed and blamed.
  if (port.size() != v.size() && !parse_address(v.substr(0, v.rfind(':')), &addr))
    return address_reason(v.substr(0, v.rfind(':')));
  // Answered before the range, or "080" would be told that it is not 1 to 65535.
  if (port.size() > 1 && port[0] == '0') return "port " + quoted(port) + ": 0 is written \"0\"";
  return "port " + std::string(port) + " is not " + std::to_string(min_port) + " to 65535";
}

// t holds the key as well, so one value means two words. The wording knows one value and otherwise
// says two. An empty result means the count is right and the caller goes on to the value.
std::string count_reason(std::string_view key, Tokens t, size_t values) {
  if (t.size() == values + 1) return "";
  return std::string(key) + " takes " + (values == 1 ? "one value" : "two values") + ", " +
         std::to_string(t.size() - 1) + " given";
}

std::string timeout_reason(std::string_view key) {
  return std::string(key) + " is seconds, 1 to 2147483";
}

// The words are key, module and ordinal. When both checks pass, the function itself could not be
// bound; function_value returns Reason::logged() for that case, so there is nothing to add here.
std::string function_reason(Tokens t) {
  if (t.size() != 3) return t[0] + " takes a module and an ordinal";
  const int32_t n = parse_number(t[2]);
  if (n < 1) return "the ordinal " + quoted(t[2]) + " is no number 1 or more";
  return "";
}

constexpr std::initializer_list<const char*> kGlobalKeys = {
    "bind",    "maxusers",    "timeout",       "loglevel",    "logfile",      "userlog",
    "pidfile", "priority",    "controlbind",   "controlips",  "controllogin", "controlpass",
    "rsakey",  "initordinal", "rereadfailure", "keepmappers", "fintimeout",   "keepalive"};

// Works by elimination. The line is known to be rejected, so once the key and the count are right
// the value must be at fault, and most branches state what the key accepts without parsing the
// value again. Calling this for an accepted line would therefore give a false reason.
std::string global_reason(Tokens t) {
  const std::string& key = t[0];
  if (!one_of(key, kGlobalKeys)) return unknown_key(key, "Global", kGlobalKeys);
  // Answered before the count, because an address list may hold more than one item.
  if (iequals(key, "controlips")) return list_reason(t.subspan(1));
  if (std::string r = count_reason(key, t, 1); !r.empty()) return r;
  const std::string& v = t[1];
  if (iequals(key, "priority")) {
    // Without a comma the form is wrong; with one, only the two numbers are left to blame.
    if (v.find(',') == std::string::npos) return "priority is class,delta, as 2,0";
    return "the priority class is 1 to 4 and the delta -31 to 31";
  }
  if (iequals(key, "loglevel")) return "loglevel is a number 0 or more (0 written \"0\")";
  if (iequals(key, "maxusers") || iequals(key, "initordinal"))
    return key + " is -1 or a number 1 or more";
  if (iequals(key, "bind")) return bind_reason(v, 0);
  if (iequals(key, "controlbind")) return bind_reason(v, 1);
  if (iequals(key, "timeout") || iequals(key, "fintimeout")) return timeout_reason(key);
  if (iequals(key, "rereadfailure")) return "rereadfailure is exit or keep, not " + quoted(v);
  if (iequals(key, "keepmappers")) return "keepmappers is on or off, not " + quoted(v);
  if (iequals(key, "keepalive"))
    return "keepalive is seconds, 1 to " + std::to_string(kKeepaliveMaxSeconds);
  // Keys without a wording of their own, such as logfile, end here. ConfigExplainer::on_line adds
  // no finding for an empty reason.
  return "";
}

constexpr std::initializer_list<const char*> kUserKeys = {
    "ip",        "rules",           "logins",   "auth",    "timeout",  "defrule", "denyproto",
    "nextsocks", "extpasswordauth", "shutdown", "dynauth", "extrules", "handler"};

std::string user_reason(Tokens t) {
  const std::string& key = t[0];
  if (!one_of(key, kUserKeys)) return unknown_key(key, "User", kUserKeys);
  if (iequals(key, "ip")) return list_reason(t.subspan(1));
  // No reason is worked out for these two, and they must leave before the count below demands a
  // single value.
  if (one_of(key, {"rules", "logins"})) return "";
  // These take two values, so they too must be answered before the count of one.
  if (one_of(key, {"extpasswordauth", "shutdown", "dynauth", "extrules", "handler"}))
    return function_reason(t);
  if (std::string r = count_reason(key, t, 1); !r.empty()) return r;
  const std::string& v = t[1];
  if (iequals(key, "auth")) return "auth is a method number 0 to 254 (0 written \"0\")";
  if (iequals(key, "timeout")) return timeout_reason(key);
  if (iequals(key, "defrule")) return "defrule is allow or deny, not " + quoted(v);
  if (iequals(key, "denyproto")) {
    std::string r = "denyproto is socks4 or socks5, not " + quoted(v);
    if (iequals(v, "socks4a")) r += " (socks4 refuses SOCKS4a clients too)";
    return r;
  }
  // A nextsocks with one value ends here: nextsocks_value has already logged that the server was
  // not found.
  return "";
}

std::string dest_reason(Tokens values, bool is_tcp) {
  const char* keywords = is_tcp ? "ips, onips, onlogin or roundfrom" : "ips or onips";
  // For a UdpMap, onlogin and roundfrom are not keywords, so after ips they count as values of
  // that clause.
  auto is_keyword = [&](std::string_view w) {
    return iequals(w, "ips") || iequals(w, "onips") ||
           (is_tcp && (iequals(w, "onlogin") || iequals(w, "roundfrom")));
  };
  size_t i = 0;
  // end never passes values.size(), so this difference cannot wrap, and i grows by at least one
  // each round.
  while (values.size() - i > 1) {
    const std::string& word = values[i];
    if (!is_keyword(word)) return quoted(word) + " is no dest clause: expected " + keywords;
    size_t end = i + 1;
    while (end < values.size() && !is_keyword(values[end])) ++end;
    const Tokens clause = values.subspan(i + 1, end - i - 1);
    if (iequals(word, "onips")) {
      if (std::string r = list_reason(clause); !r.empty()) return r;
    } else if (iequals(word, "roundfrom")) {
      if (clause.size() != 1 || !(iequals(clause[0], "last") || iequals(clause[0], "next")))
        return "roundfrom takes one value, last or next";
    }
    i = end;
  }
  // The contents of ips and onlogin clauses are not examined, so a fault there gives no reason.
  return "";
}

constexpr std::initializer_list<const char*> kMapperKeys = {
    "ip",        "dest",   "bind", "timeout",         "handler",
    "nextsocks", "logins", "auth", "extpasswordauth", "dynauth",
    "shutdown",  "extdest"};

std::string mapper_reason(Tokens t, const ParsedConfig& parsed) {
  const std::string& key = t[0];
  if (!one_of(key, kMapperKeys)) return unknown_key(key, "TcpMap/UdpMap", kMapperKeys);
  // The line belongs to the newest mapper, which its header put at the front. With no mapper yet
  // TcpMap is assumed, as it has the wider set of keys.
  const bool is_tcp = parsed.mappers.empty() || parsed.mappers.front().is_tcp;
  if (iequals(key, "ip")) return list_reason(t.subspan(1));
  if (iequals(key, "dest")) return dest_reason(t.subspan(1), is_tcp);
  if (iequals(key, "logins")) return "";
  if (!is_tcp && one_of(key, {"auth", "extpasswordauth", "dynauth", "shutdown", "extdest"}))
    return "";  // the reader said so
  if (one_of(key, {"handler", "extpasswordauth", "dynauth", "shutdown", "extdest"}))
    return function_reason(t);
  if (std::string r = count_reason(key, t, 1); !r.empty()) return r;
  if (iequals(key, "bind")) return bind_reason(t[1], 1);
  if (iequals(key, "timeout")) return timeout_reason(key);
  if (iequals(key, "auth")) return "auth is a method number 0 to 254 (0 written \"0\")";
  return "";
}

std::string rules_reason(Tokens t) {
  // Six words, or eight with "through" and a server. The count is settled first because the checks
  // below read t[0] to t[5] directly, and from left to right, so that the first wrong word is the
  // one reported.
  if (t.size() != 6 && t.size() != 8)
    return "a rule is: name allow|deny tcp|udp|both to destination ports [through server]; " +
           words(t.size()) + " given";
  if (!iequals(t[1], "allow") && !iequals(t[1], "deny"))
    return "the action is allow or deny, not " + quoted(t[1]);
  if (!one_of(t[2], {"tcp", "udp", "both"}))
    return "the protocols are tcp, udp or both, not " + quoted(t[2]);
  if (!iequals(t[3], "to")) return "the fourth word is \"to\", not " + quoted(t[3]);
  AddressRange dest;
  if (!parse_address_item(t[4], &dest)) {
    if (t[4].find_first_of(":/-") == std::string::npos &&
        std::any_of(t[4].begin(), t[4].end(), [](char c) { return std::isalpha(c) != 0; }))
      return quoted(t[4]) + " is a host name; a rule's destination is an address item";
    return t[4].find_first_of(":/") != std::string::npos ? item_reason(t[4]) : address_reason(t[4]);
  }
  uint16_t from = 0, to = 0;
  if (!parse_port_range(t[5], &from, &to)) {
    // For "90-80" the right side 80 is less than 90, so the order is blamed and not the form.
    const size_t dash = t[5].find('-');
    if (dash != std::string::npos && parse_number(std::string_view(t[5]).substr(dash + 1)) <
                                         parse_number(std::string_view(t[5]).substr(0, dash)))
      return "the port range " + quoted(t[5]) + " runs backwards";
    return "ports are *, a port 1 to 65535, or from-to";
  }
  if (t.size() == 8 && !iequals(t[6], "through"))
    return "the seventh word is \"through\", not " + quoted(t[6]);
  // The server after "through" is not looked up here, so a fault in its name gives no reason.
  return "";
}

std::string socks_reason(Tokens t) {
  if (t.size() < 4 || t.size() > 6)
    return "a next server is: name kind host[:port] methods [login [password]]; " +
           words(t.size()) + " given";
  if (!one_of(t[1], {"socks5", "socks4", "httpproxy"}))
    return "the kind is socks5, socks4 or httpproxy, not " + quoted(t[1]);
  if (std::vector<uint8_t> methods; !parse_methods(t[3], &methods))
    return "the methods are 1 to 10 numbers 0 to 254 joined by commas, as 0,2";
  for (size_t i = 4; i < t.size(); ++i) {
    if (t[i].size() > 255) return "a login or password holds at most 255 characters";
  }
  // The port is optional: without a colon nothing is checked, and with several the last one
  // counts.
  if (const size_t colon = t[2].rfind(':'); colon != std::string::npos) {
    const int32_t port = parse_number(std::string_view(t[2]).substr(colon + 1));
    if (port < 1 || port > 65535) return "the port of " + quoted(t[2]) + " is not 1 to 65535";
  }
  return "";
}

std::string auth_reason(Tokens t) {
  if (t.size() < 3 || t.size() > 5)
    return "an Auth line is: method module ordinal [ordinal [ordinal]]; " + words(t.size()) +
           " given";
  const int32_t method = parse_number(t[0]);
  // Methods 0 and 2 are refused here; an entry can use them without any Auth line, as
  // auth_warnings also assumes.
  if (method != 1 && (method < 128 || method > 254))
    return "an Auth method is 1 or 128 to 254, not " + quoted(t[0]);
  for (size_t i = 2; i < t.size(); ++i) {
    if (parse_number(t[i]) < 1) return "an ordinal is a number 1 or more, not " + quoted(t[i]);
  }
  return "";
}

// Follows the order of header_line in dispatch.cc: word count, closing mark, then the name. A
// check added there needs its twin here, because whatever is left is reported as an unknown
// section.
std::string header_reason(Tokens t) {
  if (t.size() != 1) return "a section header is one word: no space inside the brackets";
  const std::optional<std::string_view> name = section_header_name(t[0]);
  if (!name) return "the header " + quoted(t[0]) + " has no closing ]";
  std::string list;
  for (std::string_view s : section_names()) list += (list.empty() ? "" : ", ") + std::string(s);
  return "unknown section " + quoted(*name) + " (sections: " + list + ")";
}

}  // namespace

// To be called only for a line the reader rejected, with the section it was read in. parsed is
// needed for the kind of the newest mapper. An empty string means that no reason can be given.
std::string rejection_reason(Section section, Tokens tokens, const ParsedConfig& parsed) {
  if (tokens.empty()) return "";
  for (const std::string& t : tokens) {
    // Looked for first, because a tab glues what looks like two words into one, and the section's
    // own reason, such as an unknown key, would then mislead.
    if (t.find('\t') != std::string::npos)
      return "a tab inside " + quoted(t) + ": only spaces separate words";
  }
  if (tokens[0][0] == '[') return header_reason(tokens);
  switch (section) {
    case Section::kGlobal:
      return global_reason(tokens);
    case Section::kUser:
      return user_reason(tokens);
    case Section::kMapper:
      return mapper_reason(tokens, parsed);
    case Section::kRules:
      return rules_reason(tokens);
    case Section::kSocks:
      return socks_reason(tokens);
    case Section::kLogins:
      return tokens.size() == 2 || tokens.size() == 3
                 ? ""
                 : "a login is: name user [digest]; " + words(tokens.size()) + " given";
    case Section::kAuth:
      return auth_reason(tokens);
    case Section::kExt:
      return "";
  }
  return "";
}

}  // namespace tarvex
