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
  uint32_t gate = client.own().dest_addr.sin_addr.s_addr;
  log_message(kLogEvent, &client, "Searching for %d\n", static_cast<int32_t>(gate_weight(gate)));
  if (find_gate(&gate) != 0) gate = 0;
  log_message(kLogEvent, &client, "Found gate %d\n", static_cast<int32_t>(gate_weight(gate)));
  return gate;
}

bool peer_expected(ClientRecord& client, const sockaddr_in& peer) {
  if (client.own().dest_addr.sin_addr.s_addr != 0)
    return peer.sin_addr.s_addr == client.own().dest_addr.sin_addr.s_addr;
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

uint8_t direct_bind(ClientRecord& client, sockaddr_in* reported, SocksVersion version) {
  char text[16];
  log_message(kLogEvent, &client, "Binding for %s:%d\n",
              platform::ipv4_text(client.own().dest_addr.sin_addr.s_addr, text),
              platform::port_of(client.own().dest_addr));
  SocketGuard listener(
      open_socket(&client, SOCK_STREAM, "Failed to create socket for bind: socket() error: %s\n"));
  if (listener.get() < 0) return kReplyGeneralFailure;
  uint32_t gate = take_gate(client);
  sockaddr_in any{};
  any.sin_family = AF_INET;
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
  sockaddr_in bound{};
  if (platform::sock_getsockname(listener.get(), &bound) != 0) {
    log_message(kLogSocket, &client, "getsockname error: %s\n", last_socket_error_text());
    return kReplyGeneralFailure;
  }
  bound.sin_addr.s_addr = gate;
  log_message(kLogNotable, &client, "Binded at %s:%d\n", platform::ipv4_text(gate, text),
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
                platform::ipv4_text(reported->sin_addr.s_addr, text), platform::port_of(*reported));
    return kReplyNotAllowed;
  }
  client.set_dest_addr(*reported);
  log_message(kLogDetail, &client, "Peer connected from %s:%d\n",
              platform::ipv4_text(reported->sin_addr.s_addr, text), platform::port_of(*reported));
  return kReplySucceeded;
}

}  // namespace tarvex
