// Whether a request is allowed for a user, and through which next server.
#include "daemon/access/rules.h"

#include "daemon/config/values.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

namespace {

bool rule_applies(const RuleEntry& rule, uint8_t protocol, const platform::Endpoint& dest,
                  uint16_t port, bool is_connect) {
  if ((rule.protocols & protocol) == 0) return false;
  if (!range_covers(rule_dest(rule), dest)) return false;
  // Ports mean something only for CONNECT.
  if (is_connect && (port < rule.port_from || port > rule.port_to)) return false;
  return true;
}

void trace_rule(const ClientRecord& client, const RuleEntry& rule, const platform::Endpoint& dest,
                uint8_t protocol) {
  if (!log_wanted(kLogTrace)) return;
  if (!dest.is_ipv6()) {
    log_message(kLogTrace, &client, "Addr: %u:%u:%d From: %u:%u To: %u:%u\n",
                ntohl(dest.ipv4_net()), dest.port(), protocol, ntohl(rule.dest_from),
                rule.port_from, ntohl(rule.dest_to), rule.port_to);
    return;
  }
  char text[platform::kEndpointTextSize];
  log_message(kLogTrace, &client, "Addr: %s:%u:%d Ports: %u-%u\n", platform::host_text(dest, text),
              dest.port(), protocol, rule.port_from, rule.port_to);
}

int check_rules(const ClientRecord& client, const UserEntry& user, const platform::Endpoint& dest,
                const SocksServer** place, uint8_t protocol) {
  uint16_t port = ntohs(dest.port_net());
  for (const RuleEntry& rule : user.rules) {
    log_message(kLogCheck, &client, "Checking rule %s, type %d\n", rule.name.c_str(),
                rule.protocols);
    trace_rule(client, rule, dest, protocol);
    if (!rule_applies(rule, protocol, dest, port, client.own().command == kCmdConnect)) continue;
    if (rule.deny) {
      log_message(kLogFirewall, &client, "Request rejected by rule %s\n", rule.name.c_str());
      return 1;
    }
    log_message(kLogDetail, &client, "Request accepted by rule %s\n", rule.name.c_str());
    if (place && rule.through) *place = rule.through;
    return 0;
  }
  if (user.defrule == RuleAction::kDeny) {
    log_message(kLogFirewall, &client, "Request rejected by default\n");
    return 1;
  }
  if (place) *place = user.nextsocks;
  log_message(kLogDetail, &client, "Request accepted by default\n");
  return 0;
}

// chooses: the caller takes a next server from the answer (a request), so
// the request's port goes to extrules, which may name one.
int decide(const ClientRecord& client, const UserEntry& user, const platform::Endpoint& dest,
           const SocksServer** place, bool chooses) {
  bool any_dest = dest.is_zero();
  if (any_dest && chooses && client.own().command != kCmdConnect) {
    if (user.nextsocks) *place = user.nextsocks;
    return 0;
  }
  uint8_t protocol = client.own().command == kCmdUdpAssociate ? kProtoUdp : kProtoTcp;
  if (user.extrules) {
    // The function takes IPv4 addresses only; an IPv6 one is never cut to fit.
    if (client.client_addr.is_ipv6() || dest.is_ipv6()) {
      log_message(kLogFirewall, &client,
                  "Request rejected: external rules take IPv4 addresses only\n");
      return 1;
    }
    uint32_t port = chooses ? dest.port_net() : 0;
    int32_t rc = user.extrules(client.client_addr.ipv4_net(), dest.ipv4_net(), port, protocol,
                               reinterpret_cast<const void**>(chooses ? place : nullptr));
    if (rc != 0) {
      log_message(kLogFirewall, &client, "Request rejected by external rule\n");
      return rc;
    }
    log_message(kLogDetail, &client, "Request accepted by external rule\n");
    return 0;
  }
  return check_rules(client, user, dest, place, protocol);
}

}  // namespace

int check_request(const ClientRecord& client, const UserEntry& user, const platform::Endpoint& dest,
                  const SocksServer** place) {
  return decide(client, user, dest, place, place != nullptr);
}

int check_request_named(const ClientRecord& client, const UserEntry& user,
                        const platform::Endpoint& dest, const SocksServer** named) {
  return decide(client, user, dest, named, false);
}

void log_not_past_next_server(const ClientRecord& client, const char* what,
                              const platform::Endpoint& dest, const SocksServer& named,
                              const char* verdict, const char* request) {
  char text[platform::kEndpointTextSize];
  log_message(kLogFirewall, &client,
              "%s %s:%d %s: its rule names the next server %s, which this %s does not go "
              "through\n",
              what, platform::host_text(dest, text), platform::port_of(dest), verdict,
              named.name.c_str(), request);
}

bool in_this_host_network(const platform::Endpoint& dest) {
  // Linux takes :: for this host as well.
  if (dest.is_ipv6()) return dest.address_is_zero();
  return (ntohl(dest.ipv4_net()) >> 24) == 0;
}

bool refused_as_this_host(const ClientRecord& client, const platform::Endpoint& dest) {
  if (!in_this_host_network(dest)) return false;
  char text[platform::kEndpointTextSize];
  log_message(kLogFirewall, &client,
              dest.is_ipv6() ? "Request to %s:%d refused: :: is this host\n"
                             : "Request to %s:%d refused: 0.0.0.0/8 is this host\n",
              platform::host_text(dest, text), platform::port_of(dest));
  return true;
}

}  // namespace tarvex
