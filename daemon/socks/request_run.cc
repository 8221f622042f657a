#include "daemon/socks/request_run.h"

#include "daemon/access/rules.h"
#include "daemon/direct/direct.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"

namespace tarvex {

bool request_allowed(ClientRecord& client, const platform::Endpoint& dest) {
  auto user = client.get_user_entry();
  if (!user) return false;
  const SocksServer* place = client.own().next_server.get();
  if (check_request(client, *user, dest, &place) != 0) return false;
  // The server lives in the same generation as the entry; share its keep-alive.
  if (place != client.own().next_server.get())
    client.set_next_server(place ? std::shared_ptr<const SocksServer>(user, place) : nullptr);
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
