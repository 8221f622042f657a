#include "daemon/mapper/dest_connect.h"

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "daemon/access/host_match.h"
#include "daemon/direct/direct.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/mapper/dest_choice.h"
#include "daemon/platform/name_check.h"
#include "daemon/platform/net.h"
#include "daemon/platform/resolve.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"
#include "daemon/upstream/upstream.h"
#include "daemon/wire/proxy_header.h"

namespace tarvex {

int select_dest_group(const ClientRecord& client, const DestGroup** group) {
  const MapperEntry& entry = *client.mapper_entry;
  if (entry.extdest && client.auth_session != 0) {
    const void* chosen = nullptr;
    int32_t rc = entry.extdest(client.auth_session, &chosen);
    // The reference is opaque to the module; only a group of this mapper is
    // taken, whatever it wrote.
    if (rc != 0 || !group_of(entry, chosen)) return 1;
    *group = static_cast<const DestGroup*>(chosen);
    return 0;
  }
  const std::string* user = client.own().user_name ? &*client.own().user_name : nullptr;
  *group = choose_dest_group(entry, client.own().auth_method, user, client.client_addr,
                             match_address_lists);
  return *group ? 0 : 1;
}

namespace {

// The first address of a name (with ipv6 its IPv6 one when it has no IPv4
// one), looked up within the daemon's limit on name lookups: a resolver
// that does not answer counts as a name that does not resolve, and the ring
// goes on to the next host.
bool first_address(const std::string& name, bool ipv6, platform::Endpoint* addr) {
  auto lookup = [name, ipv6](std::vector<std::string>* found) {
    std::vector<platform::Endpoint> all = platform::resolve_addresses(name, ipv6);
    if (all.empty()) return false;
    found->push_back(platform::address_string(all.front()));
    return true;
  };
  std::vector<std::string> found;
  if (platform::bounded_lookup(lookup, &found, platform::kNameLookupLimitMs) !=
          platform::Lookup::kAnswered ||
      found.empty())
    return false;
  in_addr parsed{};
  if (inet_pton(AF_INET, found.front().c_str(), &parsed) == 1) {
    *addr = platform::Endpoint::ipv4(parsed.s_addr, 0);
    return true;
  }
  platform::Ipv6Bytes bytes{};
  uint32_t scope = 0;
  if (!platform::parse_ipv6(found.front(), &bytes, &scope)) return false;
  *addr = platform::Endpoint::ipv6(bytes, 0, scope);
  return true;
}

// sendproxy: the PROXY v2 header that names the client to the destination,
// before any byte of its own, as a balancer's send-proxy-v2 does. It names
// the client and the address it connected to (as a balancer's header gave
// them, or the mapper's own). false when it could not be sent.
bool send_proxy_header(ClientRecord& client) {
  platform::Endpoint to;
  if (client.proxied_target) {
    to = *client.proxied_target;
  } else if (local_address(client, client.client_socket, &to) != 0) {
    return false;
  }
  wire::ProxyHeader header;
  header.command = wire::ProxyCommand::kProxy;
  // Of two families, the IPv4 address goes as its ::ffff: form.
  header.source = wire_address(client.client_addr);
  header.destination = wire_address(to);
  std::array<uint8_t, wire::kProxyV2FixedPart + 36> bytes{};
  const size_t n = wire::encode_proxy_v2(header, bytes);
  if (platform::sock_send(client.remote_socket, bytes.data(), n) != static_cast<ssize_t>(n)) {
    log_message(kLogMapper, &client, "Can't send the PROXY header: %s\n", last_socket_error_text());
    return false;
  }
  return true;
}

}  // namespace

int resolve_dest_host(const DestHost& host, platform::Endpoint* addr, bool ipv6) {
  in_addr parsed{};
  platform::Endpoint found;
  const std::string& h = host.host;
  platform::Ipv6Bytes bytes{};
  uint32_t scope = 0;
  if (inet_pton(AF_INET, h.c_str(), &parsed) == 1) {
    found = platform::Endpoint::ipv4(parsed.s_addr, 0);
  } else if (ipv6 && h.size() > 2 && h.front() == '[' && h.back() == ']' &&
             platform::parse_ipv6(h.substr(1, h.size() - 2), &bytes, &scope)) {
    found = platform::Endpoint::ipv6(bytes, 0, scope);
  } else if (!first_address(h, ipv6, &found)) {
    return 1;
  }
  if (found.address_is_zero() || (found.is_ipv4() && found.ipv4_net() == INADDR_NONE)) return 1;
  // A link-local address is reached only through its interface.
  if (found.is_ipv6() && platform::ipv6_link_local(found.ipv6_bytes()) && found.scope() == 0)
    return 1;
  found.set_port_net(htons(host.port));
  *addr = found;
  return 0;
}

int connect_mapper_dest(ClientRecord& client) {
  for (const DestHost* host : dest_try_order(*client.mapper_target)) {
    const char* name = host->host.c_str();
    log_message(kLogEvent, &client, "Found  %s:%d\n", name, host->port);
    platform::Endpoint dest{};
    if (resolve_dest_host(*host, &dest, client.ipv6) != 0) {
      log_message(kLogNotable, &client, "Dest %s:%d is invalid\n", name, host->port);
      continue;
    }
    if (!ext_functions_fit(client, dest)) continue;
    client.set_dest_addr(dest);
    if (log_wanted(kLogEvent)) {
      char text[platform::kEndpointTextSize];
      log_message(kLogEvent, &client, "Connecting to dest at %s:%d\n",
                  platform::host_text(dest, text), host->port);
    }
    platform::Endpoint bound{};  // what a SOCKS client would be told; a mapper's is not
    uint8_t rc = client.own().next_server ? upstream_connect(client, &bound)
                                          : direct_connect(client, &bound);
    // Through a next server the header would reach the server, not the
    // destination: it is sent only where the mapper connects itself.
    if (rc == 0 && client.mapper_entry->sendproxy == 2 && !client.own().next_server &&
        !send_proxy_header(client)) {
      client.close_socket(client.remote_socket);
      rc = kReplyGeneralFailure;
    }
    if (rc != 0) {
      log_message(kLogNotable, &client, "Failed to connect to %s:%d\n", name, host->port);
      continue;
    }
    log_message(kLogNotable, &client, "Connected to %s:%d\n", name, host->port);
    client.accepted = true;
    // Written whole; a client reading a stale value only starts elsewhere.
    client.mapper_target->cursor.store(host, std::memory_order_relaxed);
    platform::MutexLock lock(client.state_mutex);
    client.state.mapper_dest_addr = std::make_unique<platform::Endpoint>(dest);
    return 0;
  }
  return 1;
}

}  // namespace tarvex
