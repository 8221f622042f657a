#include "daemon/socks/request_run.h"

#include "daemon/access/rules.h"
#include "daemon/direct/direct.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

bool request_allowed(ClientRecord& client, const platform::Endpoint& dest) {
  auto user = client.get_user_entry();
  if (!user || !ext_functions_fit(client, dest)) return false;
  const SocksServer* place = client.own().next_server.get();
  if (check_request(client, *user, dest, &place) != 0) return false;
  // The server lives in the same generation as the entry; share its keep-alive.
  if (place != client.own().next_server.get())
    client.set_next_server(place ? std::shared_ptr<const SocksServer>(user, place) : nullptr);
  return true;
}

bool further_addresses_allowed(ClientRecord& client) {
  std::vector<platform::Endpoint>& more = client.dest_more;
  if (more.empty()) return true;
  auto user = client.get_user_entry();
  if (!user) return false;
  for (const platform::Endpoint& dest : more) {
    const SocksServer* named = nullptr;
    if (refused_as_this_host(client, dest) || !ext_functions_fit(client, dest) ||
        check_request_named(client, *user, dest, &named) != 0)
      return false;
    // Its rule would send it elsewhere than the first address goes.
    if (named && !same_next_server(named, client.own().next_server.get())) {
      log_not_past_next_server(client, "Address", dest, *named, "not tried", "request");
      return false;
    }
  }
  if (client.own().next_server || client.own().command != kCmdConnect) more.clear();
  return true;
}

uint8_t run_connect(ClientRecord& client, platform::Endpoint* reported) {
  return client.own().next_server ? upstream_connect(client, reported)
                                  : direct_connect(client, reported);
}

uint8_t run_bind(ClientRecord& client, platform::Endpoint* reported, SocksVersion version) {
  return client.own().next_server ? upstream_bind(client, reported, version)
                                  : direct_bind(client, reported, version);
}

uint8_t run_udp_associate(ClientRecord& client, platform::Endpoint* reported) {
  return client.own().next_server ? upstream_udp_associate(client, reported)
                                  : direct_udp_associate(client, reported);
}

}  // namespace tarvex
