// The Rules section: named rules that User sections copy.
#include <algorithm>

#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"

namespace tarvex {
namespace {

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
int set_through(const std::list<SocksServer>& servers, const std::string& name, RuleEntry* rule) {
  auto it = std::find_if(servers.begin(), servers.end(),
                         [&](const SocksServer& s) { return names_agree(s.name, name); });
  if (it == servers.end()) {
    log_message(kLogConfig, nullptr, "Specified socks/proxy server %s not found\n", name.c_str());
    return 1;
  }
  if ((rule->protocols & kProtoUdp) && it->server_kind != kServerSocks5) {
    log_message(kLogConfig, nullptr, "Specified socks/proxy server %s does not support UDP\n",
                name.c_str());
    return 1;
  }
  rule->through = &*it;
  return 0;
}

}  // namespace

int rules_line(Reading& r, Tokens tokens) {
  if (tokens.size() != 6 && tokens.size() != 8) return 1;
  auto& rules = r.parsed.rules;
  if (std::any_of(rules.begin(), rules.end(),
                  [&](const RuleEntry& e) { return names_agree(e.name, tokens[0]); })) {
    log_message(kLogConfig, nullptr, "Duplicate identifier\n");
    return 1;
  }
  RuleEntry rule;
  rule.name = entry_name(tokens[0]);
  if (iequals(tokens[1], "allow")) {
    rule.deny = false;
  } else if (iequals(tokens[1], "deny")) {
    rule.deny = true;
  } else {
    return 1;
  }
  if (!parse_protocols(tokens[2], &rule.protocols) || !iequals(tokens[3], "to")) return 1;
  AddressRange dest;
  if (!parse_address_item(tokens[4], &dest)) return 1;
  rule.dest_from = dest.from;
  rule.dest_to = dest.to;
  if (!parse_port_range(tokens[5], &rule.port_from, &rule.port_to)) return 1;
  if (tokens.size() == 8) {
    if (!iequals(tokens[6], "through")) return 1;
    if (set_through(r.parsed.servers, tokens[7], &rule) != 0) return 1;
  }
  rules.push_front(std::move(rule));
  return 0;
}

}  // namespace tarvex
