// Whether a request is allowed for a user, and through which next server.
#include "daemon/access/rules.h"

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

namespace {

bool rule_applies(const RuleEntry& rule, uint8_t protocol, uint32_t addr, uint16_t port,
                  bool is_connect) {
  if ((rule.protocols & protocol) == 0) return false;
  if (addr < ntohl(rule.dest_from) || addr > ntohl(rule.dest_to)) return false;
  // Ports mean something only for CONNECT.
  if (is_connect && (port < rule.port_from || port > rule.port_to)) return false;
  return true;
}

int check_rules(const ClientRecord& client, const UserEntry& user, const sockaddr_in& dest,
                const SocksServer** place, uint8_t protocol) {
  uint32_t addr = ntohl(dest.sin_addr.s_addr);
  uint16_t port = ntohs(dest.sin_port);
  for (const RuleEntry& rule : user.rules) {
    log_message(kLogCheck, &client, "Checking rule %s, type %d\n", rule.name.c_str(),
                rule.protocols);
    log_message(kLogTrace, &client, "Addr: %u:%u:%d From: %u:%u To: %u:%u\n", addr, port, protocol,
                ntohl(rule.dest_from), rule.port_from, ntohl(rule.dest_to), rule.port_to);
    if (!rule_applies(rule, protocol, addr, port, client.own().command == kCmdConnect)) continue;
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
int decide(const ClientRecord& client, const UserEntry& user, const sockaddr_in& dest,
           const SocksServer** place, bool chooses) {
  bool any_dest = dest.sin_addr.s_addr == 0 && dest.sin_port == 0;
  if (any_dest && chooses && client.own().command != kCmdConnect) {
    if (user.nextsocks) *place = user.nextsocks;
    return 0;
  }
  uint8_t protocol = client.own().command == kCmdUdpAssociate ? kProtoUdp : kProtoTcp;
  if (user.extrules) {
    uint32_t port = chooses ? dest.sin_port : 0;
    int32_t rc = user.extrules(client.client_addr.sin_addr.s_addr, dest.sin_addr.s_addr, port,
                               protocol, reinterpret_cast<const void**>(chooses ? place : nullptr));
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

int check_request(const ClientRecord& client, const UserEntry& user, const sockaddr_in& dest,
                  const SocksServer** place) {
  return decide(client, user, dest, place, place != nullptr);
}

int check_request_named(const ClientRecord& client, const UserEntry& user, const sockaddr_in& dest,
                        const SocksServer** named) {
  return decide(client, user, dest, named, false);
}

void log_not_past_next_server(const ClientRecord& client, const char* what, const sockaddr_in& dest,
                              const SocksServer& named, const char* verdict, const char* request) {
  char text[16];
  log_message(kLogFirewall, &client,
              "%s %s:%d %s: its rule names the next server %s, which this %s does not go "
              "through\n",
              what, platform::ipv4_text(dest.sin_addr.s_addr, text), platform::port_of(dest),
              verdict, named.name.c_str(), request);
}

bool in_this_host_network(const sockaddr_in& dest) {
  return (ntohl(dest.sin_addr.s_addr) >> 24) == 0;
}

bool refused_as_this_host(const ClientRecord& client, const sockaddr_in& dest) {
  if (!in_this_host_network(dest)) return false;
  char text[16];
  log_message(kLogFirewall, &client, "Request to %s:%d refused: 0.0.0.0/8 is this host\n",
              platform::ipv4_text(dest.sin_addr.s_addr, text), platform::port_of(dest));
  return true;
}

}  // namespace tarvex
