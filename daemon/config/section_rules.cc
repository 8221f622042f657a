// The Rules section: named rules that User sections copy.
#include <algorithm>
#include <cctype>

#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"

namespace tarvex {
namespace {

// Matches without regard to case and leaves *protocols alone when the word is unknown.
bool parse_protocols(std::string_view text, uint8_t* protocols) {
  if (iequals(text, "tcp")) {
    *protocols = kProtoTcp;
  } else if (iequals(text, "udp")) {
    *protocols = kProtoUdp;
  } else if (iequals(text, "both")) {
    *protocols = kProtoBoth;
  } else {
    return false;
  }
  return true;
}

// "through" names a server by its first 10 characters.
Reason set_through(const std::list<SocksServer>& servers, const std::string& name,
                   RuleEntry* rule) {
  auto it = std::find_if(servers.begin(), servers.end(),
                         [&](const SocksServer& s) { return names_agree(s.name, name); });
  if (it == servers.end()) {
    log_message(kLogConfig, nullptr, "Specified socks/proxy server %s not found\n", name.c_str());
    return Reason::logged();
  }
  if ((rule->protocols & kProtoUdp) && it->server_kind != kServerSocks5) {
    log_message(kLogConfig, nullptr, "Specified socks/proxy server %s does not support UDP\n",
                name.c_str());
    return Reason::logged();
  }
  rule->through = &*it;
  return {};
}

// A rule's destination: one address item, never a host name.
Reason set_destination(const std::string& token, bool ipv6, RuleEntry* rule) {
  AddressRange dest;
  std::string why;
  if (!parse_address_item(token, &dest, &why, ipv6)) {
    if (token.find_first_of(":/-") == std::string::npos &&
        std::any_of(token.begin(), token.end(), [](char c) { return std::isalpha(c) != 0; }))
      return quoted(token) + " is a host name; a rule's destination is an address item";
    return why;
  }
  set_rule_dest(dest, rule);
  return {};
}

}  // namespace

Reason rules_line(Reading& r, Tokens tokens) {
  if (tokens.size() != 6 && tokens.size() != 8)
    return "a rule is: name allow|deny tcp|udp|both to destination ports [through server]; " +
           words_given(tokens.size());
  auto& rules = r.parsed.rules;
  if (std::any_of(rules.begin(), rules.end(),
                  [&](const RuleEntry& e) { return names_agree(e.name, tokens[0]); })) {
    log_message(kLogConfig, nullptr, "Duplicate identifier\n");
    return Reason::logged();
  }
  RuleEntry rule;
  rule.name = entry_name(tokens[0]);
  if (iequals(tokens[1], "allow")) {
    rule.deny = false;
  } else if (iequals(tokens[1], "deny")) {
    rule.deny = true;
  } else {
    return "the action is allow or deny, not " + quoted(tokens[1]);
  }
  if (!parse_protocols(tokens[2], &rule.protocols))
    return "the protocols are tcp, udp or both, not " + quoted(tokens[2]);
  if (!iequals(tokens[3], "to")) return "the fourth word is \"to\", not " + quoted(tokens[3]);
  if (Reason verdict = set_destination(tokens[4], r.parsed.global.ipv6, &rule); !verdict.accepted())
    return verdict;
  if (std::string why; !parse_port_range(tokens[5], &rule.port_from, &rule.port_to, &why))
    return why;
  if (tokens.size() == 8) {
    if (!iequals(tokens[6], "through"))
      return "the seventh word is \"through\", not " + quoted(tokens[6]);
    if (Reason verdict = set_through(r.parsed.servers, tokens[7], &rule); !verdict.accepted())
      return verdict;
  }
  rules.push_front(std::move(rule));
  return {};
}

}  // namespace tarvex
