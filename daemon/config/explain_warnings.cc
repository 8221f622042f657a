// Lines that read but probably do not mean what was written, and settings
// whose effect an administrator may not expect.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "daemon/config/explain.h"
#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"

namespace tarvex {
namespace {

// Finds settings that were accepted but may act otherwise than their writer expects. During the
// reading, on_line stores the reason of a rejected line; for an accepted one it collects what
// line_warnings sees in the words alone and remembers where entries and some keys stand. After the
// reading, finish looks at the mappers, the users and the control settings as a whole and places
// its warnings at those remembered lines. It therefore depends on on_line having seen the same
// configuration first, and it ends by sorting the warnings.
std::string dotted(uint32_t addr_net) {
  char buf[16];
  return platform::ipv4_text(addr_net, buf);
}

// Four decimal parts 0 to 255 without leading zeros: read as written. The
// address parser also takes "1.2.3" (1.2.0.3), "010.0.0.1" (octal, 8.0.0.1)
// and hexadecimal parts.
bool plain_dotted(std::string_view s) {
  // Each round cuts one part off the front. Without a further dot, substr up to npos takes the
  // rest as the last part, so "1.2.3" ends with three parts and is not plain.
  int parts = 0;
  for (;;) {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
        parse_number(part) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Silent for a plain address and for text that does not parse at all; only the odd forms between
// are reported, with the address they came to.
void address_form(std::string_view text, std::vector<std::string>* out) {
  uint32_t addr = 0;
  if (!plain_dotted(text) && parse_address(text, &addr))
    out->push_back(quoted(text) + " is read as the address " + dotted(addr));
}

// An address item that parsed: short or octal forms, and ranges that run
// backwards.
void item_warnings(std::string_view token, const AddressRange& r, std::vector<std::string>* out) {
  if (token == "*") return;
  if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
    // Only the address before the slash is judged, not the mask or prefix length.
    address_form(token.substr(0, slash), out);
    return;
  }
  if (const size_t dash = token.find('-'); dash != std::string_view::npos) {
    address_form(token.substr(0, dash), out);
    address_form(token.substr(dash + 1), out);
    if (ntohl(r.from) > ntohl(r.to))
      out->push_back("the range " + quoted(token) + " runs backwards and matches no address");
    return;
  }
  address_form(token, out);
}

void pattern_warnings(std::string_view token, std::vector<std::string>* out) {
  const std::string_view first_label = token.substr(0, token.find('.'));
  if (token.find('.') != std::string_view::npos && all_digits(first_label)) {
    out->push_back(quoted(token) +
                   " is no address: it became a host pattern, matched against reverse names");
    return;
  }
  // Builds an example the pattern matches by putting x for each wildcard: "db*.lan" becomes
  // "dbx.lan", shown as "dbx.lan.evil.test".
  std::string longer(token);
  std::replace(longer.begin(), longer.end(), '*', 'x');
  std::replace(longer.begin(), longer.end(), '?', 'x');
  out->push_back("the host pattern " + quoted(token) + " also matches longer names (such as " +
                 longer + ".evil.test), and reverse names are chosen by whoever owns the address");
}

// Expects the items of an accepted line: there, what does not parse as an address item has become
// a host pattern, apart from the IPv6 items.
void list_warnings(Tokens items, std::vector<std::string>* out) {
  for (const std::string& t : items) {
    AddressRange r;
    if (parse_address_item(t, &r)) {
      item_warnings(t, r, out);
    } else if (t.find(':') == std::string::npos) {  // an IPv6 item is no pattern
      pattern_warnings(t, out);
    }
  }
}

// The onips clauses of a dest line.
void dest_warnings(Tokens values, std::vector<std::string>* out) {
  auto keyword = [](std::string_view w) {
    return iequals(w, "ips") || iequals(w, "onips") || iequals(w, "onlogin") ||
           iequals(w, "roundfrom");
  };
  for (size_t i = 0; i < values.size(); ++i) {
    if (!iequals(values[i], "onips")) continue;
    size_t end = i + 1;
    while (end < values.size() && !keyword(values[end])) ++end;
    list_warnings(values.subspan(i + 1, end - i - 1), out);
    // Steps back to the last word of the clause, so that ++i lands on the next keyword and a
    // second onips clause is seen as well.
    i = end - 1;
  }
}

// Nothing is lost up to kEntryNameLength. A longer server name matters most, since nextsocks_value
// compares with the stored, shortened name and would not find the full one.
void name_warning(Section section, std::string_view name, std::vector<std::string>* out) {
  if (name.size() <= kEntryNameLength) return;
  std::string w = "the name " + quoted(name) + " is kept as " + quoted(entry_name(name)) + " (" +
                  std::to_string(kEntryNameLength) + " characters)";
  if (section == Section::kSocks) w += "; nextsocks must name it so";
  out->push_back(w);
}

void rule_warnings(Tokens t, std::vector<std::string>* out) {
  AddressRange dest;
  if (parse_address_item(t[4], &dest)) item_warnings(t[4], dest, out);
  if (t[5] == "*") return;
  const std::string rule = "rule " + quoted(t[0]);
  if (!iequals(t[2], "tcp")) {
    out->push_back(rule + ": ports are not tested for UDP ASSOCIATE or BIND, so it applies to " +
                   "them whatever their port");
  } else if (iequals(t[1], "allow")) {
    // A deny rule that ignores the port of a BIND errs on the safe side.
    out->push_back(rule + ": ports are tested for CONNECT only, so it allows a BIND to these " +
                   "addresses whatever its port");
  }
}

bool header_named(std::string_view token, std::string_view name) {
  // section_header_name does not look at the first character, so the bracket has to be tested
  // here.
  if (token.empty() || token[0] != '[') return false;
  const std::optional<std::string_view> header = section_header_name(token);
  return header && iequals(*header, name);
}

std::string mapper_name(const MapperEntry& m) {
  return std::string(m.is_tcp ? "TcpMap " : "UdpMap ") + platform::endpoint_string(m.bind_addr);
}

// One line per surprise of one mapper.
std::vector<std::string> mapper_entry_warnings(const MapperEntry& m) {
  std::vector<std::string> out;
  const std::string name = mapper_name(m);
  if (m.bind_addr.port_net() == 0)
    out.push_back(name + ": no bind port, the mapper is not started");
  if (m.ip_ranges.empty() && m.ip_names.empty())
    out.push_back(name + ": no ip line, the mapper admits no client");
  for (const DestGroup& g : m.dest_groups) {
    if (g.dests.empty()) {
      out.push_back(name + ": a dest line without ips, its clients are closed");
      // One warning is enough, however many dest lines lack their ips.
      break;
    }
  }
  // A negative timeout stands for a mapper without one, here and in the checks below.
  if (m.is_tcp && m.auth != 0 && m.timeout < 0)
    out.push_back(name +
                  ": auth without timeout, a client may spend 30 seconds in the login and waits "
                  "without limit after it");
  if (m.is_tcp && m.timeout < 0) {
    for (const DestGroup& g : m.dest_groups) {
      // Counts the destinations within one dest group; two groups with one destination each do not
      // raise this.
      if (g.dests.size() > 1) {
        out.push_back(name +
                      ": several destinations without timeout, a host that drops connection "
                      "attempts holds each client for the system's connect time before the next "
                      "is tried");
        break;
      }
    }
  }
  if (m.is_tcp && m.auth == 2 && m.logins.empty() && !m.extpasswordauth)
    out.push_back(name + ": auth 2 without logins or extpasswordauth, every login is refused");
  if (!m.is_tcp && m.timeout < 0)
    out.push_back(name + ": no timeout, every sender keeps its client until the next re-read");
  if (!m.is_tcp && m.nextsocks && m.nextsocks->server_kind != kServerSocks5)
    out.push_back(name + ": nextsocks is not a socks5 server, no datagram can pass");
  if (m.sendproxy != 0 && m.nextsocks)
    out.push_back(name +
                  ": sendproxy with nextsocks, no PROXY header is sent (it would reach the "
                  "next server, not the destination)");
  return out;
}

}  // namespace

// Judges the words alone, without the entries built from them, and gives nothing for an empty line
// or a header. The caller must pass accepted lines only, as many of the texts say how the line was
// read.
std::vector<std::string> line_warnings(Section section, Tokens t) {
  std::vector<std::string> out;
  if (t.empty() || t[0][0] == '[') return out;
  const std::string& key = t[0];
  switch (section) {
    case Section::kGlobal:
      if (iequals(key, "controlips")) list_warnings(t.subspan(1), &out);
      // The login message is split at its first colon.
      if (iequals(key, "controllogin") && t.size() == 2 && t[1].find(':') != std::string::npos)
        out.push_back("controllogin " + quoted(t[1]) +
                      " holds a colon: the login message is name:password, split at its first "
                      "colon, so no control client can ever log in with this name");
      break;
    case Section::kUser:
      if (iequals(key, "ip")) list_warnings(t.subspan(1), &out);
      break;
    case Section::kMapper:
      if (iequals(key, "ip")) list_warnings(t.subspan(1), &out);
      if (iequals(key, "dest")) dest_warnings(t.subspan(1), &out);
      break;
    case Section::kRules:
      name_warning(section, key, &out);
      // rule_warnings reads t[0] to t[5] without testing the count itself.
      if (t.size() >= 6) rule_warnings(t, &out);
      break;
    case Section::kSocks:
    case Section::kLogins:
      name_warning(section, key, &out);
      break;
    case Section::kAuth:
    case Section::kExt:
      break;
  }
  return out;
}

void ConfigExplainer::warn(const Place& at, std::string text) {
  warnings_.push_back(Finding{at.path, at.line, std::move(text)});
}

void ConfigExplainer::add_warning(const void* entry, std::string text) {
  warn(headers_[entry], std::move(text));
}

// Must run after the reader has taken the line, when the entry just opened is users.back() or
// mappers.front(). The maps are keyed by the address of the entry, so entries must not move
// between here and finish.
void ConfigExplainer::note_entry(const LineEvent& e) {
  const Place here{e.path, e.line};
  const std::string& first = e.tokens[0];
  if (header_named(first, "User") && !e.parsed.users.empty())
    headers_[&e.parsed.users.back()] = here;
  if ((header_named(first, "TcpMap") || header_named(first, "UdpMap")) && !e.parsed.mappers.empty())
    headers_[&e.parsed.mappers.front()] = here;
  // A later auth line of the same entry replaces the place, so a warning points at the last one.
  if (e.section == Section::kUser && iequals(first, "auth") && !e.parsed.users.empty())
    auth_lines_[&e.parsed.users.back()] = here;
  if (e.section == Section::kGlobal && iequals(first, "controlbind")) controlbind_ = here;
  if (e.section == Section::kGlobal && iequals(first, "rsakey")) rsakey_ = here;
  if (e.section == Section::kGlobal && iequals(first, "parkidle")) parkidle_ = here;
  const bool control_key = iequals(first, "controlips") || iequals(first, "controllogin") ||
                           iequals(first, "controlpass") || iequals(first, "rsakey");
  // Keeps the first such line, whereas the places above follow the latest one.
  if (e.section == Section::kGlobal && control_key && control_key_.path.empty())
    control_key_ = here;
}

namespace {

// With ipv6 on, a deny rule for every IPv4 address (0.0.0.0/0 and the like)
// holds no IPv6 one: the destinations it was to stop pass by IPv6.
std::string ipv4_only_deny_warning(const LineEvent& e) {
  if (e.section != Section::kRules || !e.parsed.global.ipv6 || e.parsed.rules.empty()) return "";
  const RuleEntry& rule = e.parsed.rules.front();  // the line's own, put at the head
  if (!rule.deny || rule.dest_family != AF_INET || rule.dest_from != 0 ||
      rule.dest_to != 0xFFFFFFFFu)
    return "";
  return "rule " + quoted(rule.name) +
         " denies every IPv4 address but, with ipv6 on, no IPv6 one: write * for both";
}

}  // namespace

void ConfigExplainer::on_line(const LineEvent& e) {
  if (e.tokens.empty()) return;
  const Place here{e.path, e.line};
  // A rejected line must not reach note_entry. With a space after it, as in "[User] x", a header
  // is refused and creates no entry, yet its first word still reads as a User header, and the
  // place of the previous user would be overwritten.
  if (!e.verdict.accepted()) {
    // For an included file shown_reason may put a general notice in place of the reason, so the
    // text from the verdict must not be stored directly.
    std::string why = shown_reason(e.path, e.verdict.why());
    if (!why.empty()) reasons_.push_back(Finding{e.path, e.line, std::move(why)});
    return;
  }
  for (std::string& w : line_warnings(e.section, e.tokens)) warn(here, std::move(w));
  if (std::string w = ipv4_only_deny_warning(e); !w.empty()) warn(here, std::move(w));
  note_entry(e);
  note_secret(e);
}

void ConfigExplainer::on_file_end(const std::string& path, int lines_with_tokens, bool ok) {
  if (ok && lines_with_tokens == 0) warn(Place{path, 0}, "the file holds no settings");
}

namespace {

// Where a User entry's BIND and UDP ASSOCIATE requests for 0.0.0.0:0 go (by
// its nextsocks alone), and what that means for the next servers its rules
// name: what such a rule decides inside a request not made through its
// server is dropped, never let past it.
std::vector<std::string> next_server_warnings(const UserEntry& u) {
  std::vector<std::string> out;
  if (const SocksServer* n = u.nextsocks) {
    if (n->server_kind == kServerSocks4)
      out.push_back("nextsocks " + quoted(n->name) +
                    " is a socks4 server: the UDP ASSOCIATE requests it is to carry, every one "
                    "for 0.0.0.0:0 among them, are refused (SOCKS4 has no UDP)");
    if (n->server_kind == kServerHttpProxy)
      out.push_back("nextsocks " + quoted(n->name) +
                    " is an HTTP proxy: the BIND and UDP ASSOCIATE requests it is to carry, "
                    "every one for 0.0.0.0:0 among them, are refused (it carries CONNECT only)");
  }
  // extrules name no next server for what passes inside a request, so the rules below would have
  // nothing to drop.
  if (u.extrules) return out;
  const std::string way =
      u.nextsocks ? "through nextsocks " + quoted(u.nextsocks->name) : std::string("directly");
  for (const RuleEntry& r : u.rules) {
    // Passes over deny rules, rules that name no server, and rules whose server the request goes
    // through anyway.
    if (r.deny || !r.through || same_next_server(r.through, u.nextsocks)) continue;
    const bool udp = (r.protocols & kProtoUdp) != 0, tcp = (r.protocols & kProtoTcp) != 0;
    const std::string what = udp && tcp ? "a UDP ASSOCIATE or BIND"
                             : udp      ? "a UDP ASSOCIATE"
                                        : "a BIND";
    const std::string dropped = udp && tcp ? "datagrams and BIND peers"
                                : udp      ? "datagrams"
                                           : "BIND peers";
    const std::string server = quoted(r.through->name);
    std::string w = "rule " + quoted(r.name);
    w.append(" names the next server ").append(server).append(", but ").append(what);
    w.append(" for 0.0.0.0:0 is made ").append(way).append(": the ").append(dropped);
    w.append(" this rule decides there are dropped, never let past ").append(server);
    out.push_back(std::move(w));
  }
  return out;
}

// What an entry's auth leaves open: a method no line declares, SOCKS4
// clients that log in without a password, a login that nobody can pass.
std::vector<std::string> auth_warnings(const UserEntry& u, const ParsedConfig& parsed) {
  std::vector<std::string> out;
  if (u.dynauth) return out;
  // Methods 0 and 2 need no [Auth] line, while others must match one: auth 130 with a line for 128
  // alone is reported.
  const bool declared = u.auth == 0 || u.auth == 2 ||
                        std::any_of(parsed.auth_methods.begin(), parsed.auth_methods.end(),
                                    [&](const AuthMethod& m) { return m.method == u.auth; });
  if (!declared)
    out.push_back("auth " + std::to_string(u.auth) +
                  ": no [Auth] line declares that method, so no client of this entry can log in");
  // The two checks below are independent, so an entry with auth 2 may get both warnings.
  if (u.auth != 2) return out;
  if (u.denyproto != DenyProto::kSocks4)
    out.emplace_back(
        "auth 2: SOCKS4 clients of this entry log in by user id alone, without a "
        "password; add \"denyproto socks4\" to refuse them");
  if (u.logins.empty() && !u.extpasswordauth)
    out.emplace_back("auth 2 without logins or extpasswordauth: no login can pass");
  return out;
}

// The requests for 0.0.0.0:0 that defrule deny does not stop (they are
// granted before any rule is looked at), unless a rule allows them anyway;
// "" when there are none.
std::string defrule_warning(const UserEntry& u) {
  if (u.defrule != RuleAction::kDeny || u.extrules) return "";
  // Gathers the protocols of the allow rules, whatever their destinations. With one allow rule for
  // tcp the BIND part falls away and only UDP ASSOCIATE is named; with one for both, nothing is
  // left to report.
  uint8_t allowed = 0;
  for (const RuleEntry& r : u.rules) {
    if (!r.deny) allowed |= r.protocols;
  }
  std::string granted;
  if (!(allowed & kProtoTcp)) granted = "BIND";
  if (!(allowed & kProtoUdp))
    granted += std::string(granted.empty() ? "" : " and ") + "UDP ASSOCIATE";
  if (granted.empty()) return "";
  return "defrule deny, yet " + granted +
         " requests for 0.0.0.0:0 are granted without a rule (only the peers and datagrams that "
         "follow are checked)";
}

}  // namespace

void ConfigExplainer::user_warnings(const ParsedConfig& parsed) {
  for (const UserEntry& u : parsed.users) {
    // Finds the place only if parsed holds the very objects that on_line saw. For a copy the
    // addresses differ, and the warnings would lose their path and line.
    const Place header = headers_[&u];
    const auto auth_at = auth_lines_.find(&u);
    // Without an auth line of its own, the entry's header is the nearest place to point at.
    const Place auth = auth_at != auth_lines_.end() ? auth_at->second : header;
    if (u.ip_ranges.empty())
      warn(header, "this User entry has no address range in ip, so no client is ever given it");
    for (std::string& w : auth_warnings(u, parsed)) warn(auth, std::move(w));
    if (std::string w = defrule_warning(u); !w.empty()) warn(header, std::move(w));
    for (std::string& w : next_server_warnings(u)) warn(header, std::move(w));
  }
}

// A relay is parked only while nothing looks into its data.
void ConfigExplainer::park_warnings(const ParsedConfig& parsed) {
  const GlobalSettings& g = parsed.global;
  if (g.parkidle <= 0 || g.loglevel < kLogData) return;
  warn(parkidle_, "parkidle is set, but loglevel " + std::to_string(g.loglevel) +
                      " logs every chunk: no relay is parked while it is in force");
}

void ConfigExplainer::control_warnings(const ParsedConfig& parsed, const std::string& rsa_error) {
  const GlobalSettings& g = parsed.global;
  // Port 0 means that no controlbind is in force. This branch returns, since the checks after it
  // concern a control connection that is to run.
  if (g.control_port == 0) {
    if (!rsakey_.path.empty() && !rsa_error.empty())
      warn(rsakey_, "no rsa module here (" + rsa_error + "): the key file was checked, not loaded");
    // A daemon switched to such a file, or sent it, is out of reach of the
    // control connection that made the change.
    if (!control_key_.path.empty()) {
      // Control keys without controlbind are reported at the first of them. A file with none of
      // these keys is reported only when it is meant for SWITCH or SENDCONFIG, because otherwise
      // running without a control connection may be intended.
      warn(control_key_,
           "the control section has no controlbind: the daemon runs without a control "
           "connection");
    } else if (!switch_target_.empty()) {
      warn(Place{switch_target_, 0},
           "no control section: a daemon switched to this file (or sent it) can no longer be "
           "reached over the control connection");
    }
    return;
  }
  if (!rsa_error.empty())
    warn(controlbind_, "controlbind is set, but this installation has no rsa module (" + rsa_error +
                           "): the daemon will run without a control connection");
  std::string missing;
  // Gathers the missing keys so that one warning names them together, as in "no controllogin,
  // rsakey".
  auto need = [&](bool given, const char* key) {
    if (!given) missing += std::string(missing.empty() ? "" : ", ") + key;
  };
  // Either form is enough: an address range or a host pattern.
  need(!g.control_ranges.empty() || !g.control_names.empty(), "controlips");
  need(g.controllogin.has_value(), "controllogin");
  need(g.control_digest.has_value(), "controlpass");
  // Judged by whether an rsakey line was accepted, not by a loaded key, since without the rsa
  // module the file is checked but not loaded.
  need(!rsakey_.path.empty(), "rsakey");
  if (!missing.empty())
    warn(controlbind_, "the control connection is not properly configured: no " + missing);
}

// Meant to run once per reading: it adds to warnings_ without clearing it, so a second call would
// repeat the findings.
void ConfigExplainer::finish(const ParsedConfig& parsed, const std::string& rsa_error) {
  // Mappers that read cleanly but cannot serve as written, at their headers.
  for (auto it = parsed.mappers.rbegin(); it != parsed.mappers.rend(); ++it) {
    // Mappers are stored newest first, so the reverse walk takes them in the order they were
    // written.
    for (std::string& w : mapper_entry_warnings(*it)) add_warning(&*it, std::move(w));
  }
  user_warnings(parsed);
  control_warnings(parsed, rsa_error);
  park_warnings(parsed);
  secret_warnings();
  // In file order, each file's lines together.
  std::stable_sort(warnings_.begin(), warnings_.end(), [](const Finding& a, const Finding& b) {
    // Files are ordered by the text of their path, not by when they were read. The stable sort
    // keeps several warnings for one line in the order they were found.
    return a.path != b.path ? a.path < b.path : a.line < b.line;
  });
}

}  // namespace tarvex
