// BIND when the daemon is the last hop: a second listening port, two replies.
#include <cstdint>

#include "daemon/access/rules.h"
#include "daemon/direct/direct.h"
#include "daemon/direct/gate.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/socket_guard.h"
#include "daemon/session/wire_io.h"

namespace tarvex {

namespace {

// The peer has this long to connect, whatever the client's own time-out.
constexpr int kBindWaitMs = 120000;

uint32_t take_gate(ClientRecord& client) {
  uint32_t gate = client.own().dest_addr.ipv4_net();
  log_message(kLogEvent, &client, "Searching for %d\n", static_cast<int32_t>(gate_weight(gate)));
  if (find_gate(&gate) != 0) gate = 0;
  log_message(kLogEvent, &client, "Found gate %d\n", static_cast<int32_t>(gate_weight(gate)));
  return gate;
}

// The address a BIND for an IPv6 host reports: the local one the system
// would send from towards it (the gate search is IPv4's); 1 without a route.
int take_gate6(ClientRecord& client, platform::Endpoint* bound) {
  platform::Endpoint local;
  if (!platform::local_address_towards(client.own().dest_addr, &local) || !local.is_ipv6()) {
    log_message(kLogSocket, &client, "No local IPv6 address towards the BIND's host\n");
    return 1;
  }
  local.set_port_net(bound->port_net());
  *bound = local;
  return 0;
}

bool peer_expected(ClientRecord& client, const platform::Endpoint& peer) {
  const platform::Endpoint& dest = client.own().dest_addr;
  if (!dest.address_is_zero())
    return dest.is_ipv6() ? peer.is_ipv6() && peer.ipv6_bytes() == dest.ipv6_bytes()
                          : peer.same_address(dest);
  auto user = client.get_user_entry();
  const SocksServer* named = nullptr;
  if (!user || check_request_named(client, *user, peer, &named) != 0) return false;
  // This BIND listens on the daemon's own host: a peer whose rule routes it
  // through a next server must not be taken here.
  if (named) {
    log_not_past_next_server(client, "Peer", peer, *named, "refused", "BIND");
    return false;
  }
  return true;
}

}  // namespace

uint8_t direct_bind(ClientRecord& client, platform::Endpoint* reported, SocksVersion version) {
  char text[platform::kEndpointTextSize];
  log_message(kLogEvent, &client, "Binding for %s:%d\n",
              platform::host_text(client.own().dest_addr, text),
              platform::port_of(client.own().dest_addr));
  const bool ipv6 = client.own().dest_addr.is_ipv6();
  SocketGuard listener(open_socket(&client, SOCK_STREAM,
                                   "Failed to create socket for bind: socket() error: %s\n",
                                   ipv6 ? AF_INET6 : AF_INET));
  if (listener.get() < 0) return kReplyGeneralFailure;
  uint32_t gate = ipv6 ? 0 : take_gate(client);
  platform::Endpoint any = platform::Endpoint::ipv4(0, 0);
  if (ipv6) {
    any = platform::Endpoint::ipv6({}, 0);
    if (platform::sock_ipv6_only(listener.get()) != 0) {
      log_message(kLogSocket, &client, "setsockopt() error %s\n", last_socket_error_text());
      return kReplyGeneralFailure;
    }
  }
  if (platform::sock_bind(listener.get(), any) != 0) {
    log_message(kLogSocket, &client, "Failed to bind socket: bind() error: %s\n",
                last_socket_error_text());
    return kReplyGeneralFailure;
  }
  if (platform::sock_listen(listener.get(), 1) != 0) {
    log_message(kLogSocket, &client, "Failed to listen socket: listen() error: %s\n",
                last_socket_error_text());
    return kReplyGeneralFailure;
  }
  platform::Endpoint bound{};
  if (platform::sock_getsockname(listener.get(), &bound) != 0) {
    log_message(kLogSocket, &client, "getsockname error: %s\n", last_socket_error_text());
    return kReplyGeneralFailure;
  }
  if (ipv6) {
    if (take_gate6(client, &bound) != 0) return kReplyGeneralFailure;
  } else {
    bound = platform::Endpoint::ipv4(gate, bound.port_net());
  }
  log_message(kLogNotable, &client, "Binded at %s:%d\n", platform::host_text(bound, text),
              platform::port_of(bound));
  if (send_socks_reply(client, client.client_socket, bound, granted_code(version),
                       version_byte(version)) != 0)
    return kReplyGeneralFailure;

  log_message(kLogDetail, &client, "Waiting for peer connect\n");
  // A client that leaves meanwhile ends the wait at once: nobody would take
  // the peer. What it sends before the peer comes is left for the relay.
  int n = platform::wait_accept_or_end(listener.get(), client.client_socket, kBindWaitMs);
  if (n == 2) {
    log_message(kLogSocket, &client, "The client broke the connection before the peer came\n");
    return kReplyGeneralFailure;
  }
  if (n < 0) {
    log_message(failed_wait_level(), &client, "select() error %s", last_socket_error_text());
    return kReplyGeneralFailure;
  }
  if (n == 0) {
    log_message(kLogSocket, &client, "timeout waiting data for/from client\n");
    return kReplyTimedOut;
  }
  client.set_socket(client.remote_socket, platform::sock_accept(listener.get(), reported));
  if (client.remote_socket < 0) {
    log_message(kLogSocket, &client, "Failed to connect to peer: connect() error: %s\n",
                last_socket_error_text());
    return kReplyGeneralFailure;
  }
  if (!peer_expected(client, *reported)) {
    log_message(kLogSocks, &client, "Wrong peer connected : %s:%d\n",
                platform::host_text(*reported, text), platform::port_of(*reported));
    return kReplyNotAllowed;
  }
  client.set_dest_addr(*reported);
  log_message(kLogDetail, &client, "Peer connected from %s:%d\n",
              platform::host_text(*reported, text), platform::port_of(*reported));
  return kReplySucceeded;
}

}  // namespace tarvex
