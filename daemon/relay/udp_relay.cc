// The UDP relay of an association: datagrams between the client and its
// peers, through the coders, the handler and the rules, one buffer for all.
#include <cstring>

#include "daemon/access/rules.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/relay/relay.h"
#include "daemon/relay/relay_coder.h"
#include "daemon/relay/relay_wait.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"

namespace tarvex {

namespace {

// Bytes of the client's connection read and thrown away at a time.
constexpr size_t kDiscardChunk = 256;
// Datagrams taken from one socket after one wait at most: on a busy
// association more are queued behind the first, and each taken without a
// wait saves one, while the other socket and the client's connection still
// get their turn soon.
constexpr int kBurst = 16;

// named, when given, receives the next server that the deciding rule names.
bool denied_by_rules(const ClientRecord& c, const platform::Endpoint& dest,
                     const SocksServer** named = nullptr) {
  auto user = c.get_user_entry();
  return !user || check_request_named(c, *user, dest, named) != 0;
}

// Whether the request named a target rather than the client's own endpoint:
// an address that is neither none nor the client's own. Clients often name
// where their datagrams go, not where they come from.
bool names_target(const ClientRecord& c) {
  const platform::Endpoint& named = c.own().dest_addr;
  return !named.address_is_zero() && !named.same_address(c.client_addr);
}

struct UdpRelay {
  ClientRecord& c;
  int tcp;
  int udp;    // the client's side: the address it was told
  int outer;  // the peers' side (or the next server's relay)
  // Once the client's port is known (named in the request, or learned from
  // its first datagram), only datagrams from its address and port are its.
  bool port_known = false;
  int64_t unsent = 0;  // datagrams that could not be sent
  // Datagrams whose rule names a next server this association does not go
  // through: dropped, so that none leaves past it. The first is logged at
  // once, the others counted and told at the end.
  int64_t past_next_server = 0;

  enum Verdict { kForward, kDrop, kEnd };
  Verdict handle(int32_t* len, const platform::Endpoint* peer, int direction) {
    int32_t v = c.own().handler(c.auth_session, tcp, udp, c.client_addr.as_ipv4(), peer->as_ipv4(),
                                c.buffer.get(), len, direction, 0);
    if (v == TARVEX_HANDLER_END) return kEnd;
    if (v != TARVEX_HANDLER_FORWARD) return kDrop;
    return coded_length_ok(c, *len) ? kForward : kEnd;
  }

  // The client's connection only tells us when it ends.
  bool watch_client() {
    uint8_t scrap[kDiscardChunk];
    size_t want = std::min<size_t>(kDiscardChunk, c.buffer_size);
    log_message(kLogCheck, &c, "Something at tcp socket %d\n", tcp);
    ssize_t n = platform::sock_recv(tcp, scrap, want);
    if (n < 0) {
      log_message(kLogSocket, &c, "recv() error %s\n", last_socket_error_text());
      return false;
    }
    if (n == 0) {
      log_message(kLogSocket, &c, "The peer broke the connection\n");
      return false;
    }
    return true;
  }

  // One datagram that could not be sent is dropped, not the association;
  // only a cancelled socket ends it.
  // Only the first failure is logged at once, so that a client cannot fill
  // the log by sending where nothing can go; the others are counted and
  // told at the end.
  bool send(int fd, int32_t len, const platform::Endpoint& to, const char* format) {
    const size_t n = static_cast<size_t>(len);
    // The peers' socket of an ipv6 client takes both families.
    if ((fd == outer && c.ipv6 ? platform::sock_sendto_dual(fd, c.buffer.get(), n, to)
                               : platform::sock_sendto(fd, c.buffer.get(), n, to)) >= 0)
      return true;
    if (platform::is_cancelled(fd)) return false;
    if (unsent++ == 0) log_message(kLogSocket, &c, format, last_socket_error_text());
    return true;
  }

  bool is_client(const platform::Endpoint& sender) const {
    return sender.same_address(c.client_addr) &&
           (!port_known || sender.port_net() == c.client_addr.port_net());
  }

  // A line about a datagram and its address, made only when it is written:
  // every datagram has some.
  void log_address(int level, const char* format, const platform::Endpoint& a) {
    if (!log_wanted(level)) return;
    char text[platform::kEndpointTextSize];
    log_message(level, &c, format, platform::host_text(a, text), platform::port_of(a));
  }

  bool from_client(int32_t len, const platform::Endpoint& sender) {
    log_address(kLogCheck, "Received UDP from client at %s:%d\n", sender);
    if (!port_known) {
      c.set_client_port(sender.port_net());
      port_known = true;
    }
    if (!run_coder(c, c.client_coder, c.auth_session, &len, 0,
                   "Failed to decode packet from client"))
      return false;
    Verdict v = handle(&len, &c.own().dest_addr, 0);
    if (v != kForward) return v == kDrop;
    platform::Endpoint target{};
    // An empty datagram, or one too short for its header, has no target.
    if (socks5_udp_header(&c, c.buffer.get(), &len, &target, kUdpUnwrap) != 0) return true;
    log_address(kLogStep, "Sending UDP from client to %s:%d\n", target);
    if (in_this_host_network(target)) {
      log_address(kLogEvent,
                  target.is_ipv6() ? "UDP to %s:%d denied: :: is this host\n"
                                   : "UDP to %s:%d denied: 0.0.0.0/8 is this host\n",
                  target);
      return true;
    }
    const SocksServer* named = nullptr;
    if (denied_by_rules(c, target, &named)) {
      log_address(kLogEvent, "UDP to %s:%d denied\n", target);
      return true;
    }
    if (named && !same_next_server(named, c.own().next_server.get())) {
      if (past_next_server++ == 0)
        log_not_past_next_server(c, "UDP to", target, *named, "dropped", "association");
      return true;
    }
    const platform::Endpoint* to = &target;
    if (c.own().next_server) {
      if (!c.upstream_udp_relay) return true;
      if (socks5_udp_header(&c, c.buffer.get(), &len, &target, kUdpWrap) != 0) return true;
      if (!run_coder(c, c.upstream_coder, c.upstream_auth_session, &len, 1,
                     "Failed to encode packet for remote socks client"))
        return false;
      to = c.upstream_udp_relay.get();
    }
    c.bytes_out += len;
    return send(outer, len, *to, "sendto()1 error %s\n");
  }

  bool from_peer(int32_t len, platform::Endpoint sender) {
    if (udp_peer_unknown(c, sender)) {
      char text[platform::kEndpointTextSize];
      log_message(kLogEvent, nullptr, "Rejecting UDP from unknown peer at %s:%d\n",
                  platform::host_text(sender, text), platform::port_of(sender));
      return true;
    }
    c.bytes_in += len;
    if (c.own().next_server) {
      if (!run_coder(c, c.upstream_coder, c.upstream_auth_session, &len, 0,
                     "Failed to decode packet from remote socks client"))
        return false;
      // A datagram the next server did not wrap is dropped like any other.
      if (socks5_udp_header(&c, c.buffer.get(), &len, &sender, kUdpUnwrap) != 0) return true;
    }
    log_address(kLogCheck, "Received UDP from peer at %s:%d\n", sender);
    if (socks5_udp_header(&c, c.buffer.get(), &len, &sender, kUdpWrap) != 0) return true;
    Verdict v = handle(&len, &sender, 1);
    if (v != kForward) return v == kDrop;
    if (!run_coder(c, c.client_coder, c.auth_session, &len, 1, "Failed to code packet for client"))
      return false;
    log_address(kLogStep, "Sending UDP to %s:%d\n", c.client_addr);
    return send(udp, len, c.client_addr, "sendto()2 error %s\n");
  }

  enum Taken { kHandled, kNone, kOver };

  // One datagram from fd; queued: only one already there. A datagram too
  // long for the buffer is dropped whole: a cut one is never sent on.
  Taken datagram(int fd, bool queued) {
    platform::Endpoint sender{};
    const size_t room = static_cast<size_t>(c.buffer_size - kCoderRoom);
    size_t whole = 0;
    ssize_t n = queued ? platform::sock_recvfrom_queued(fd, c.buffer.get(), room, &sender, &whole)
                       : platform::sock_recvfrom(fd, c.buffer.get(), room, &sender, &whole);
    if (n < 0) {
      if (queued && platform::sock_errno() == platform::kSockEWOULDBLOCK &&
          !platform::is_cancelled(fd))
        return kNone;
      log_message(kLogSocket, &c, "recvfrom() error %s\n", last_socket_error_text());
      return kOver;
    }
    if (whole > room) {
      char text[platform::kEndpointTextSize];
      log_message(kLogEvent, &c, "UDP datagram of %zu bytes from %s:%d is over %zu, dropped\n",
                  whole, platform::host_text(sender, text), platform::port_of(sender), room);
      return kHandled;
    }
    int32_t len = static_cast<int32_t>(n);
    bool on = fd == udp && is_client(sender) ? from_client(len, sender) : from_peer(len, sender);
    return on ? kHandled : kOver;
  }

  // The datagram that woke the wait and those queued behind it, a burst
  // at most; false ends the association.
  bool datagrams(int fd) {
    for (int i = 0; i < kBurst; ++i) {
      Taken t = datagram(fd, i > 0);
      if (t != kHandled) return t == kNone;
    }
    return true;
  }

  void run() {
    log_message(kLogCheck, &c, "internal socket %d / external socket %d\n", tcp, udp);
    if (!c.buffer || c.buffer_size <= kCoderRoom) return;
    keep_relayed_alive(c, tcp);
    // The request's port is where the client sends from only when it comes
    // with the client's own address (or none); beside a target it is the
    // target's, and the client's port is learned from its first datagram.
    if (c.own().dest_addr.port_net() != 0 && !names_target(c)) {
      c.set_client_port(c.own().dest_addr.port_net());
      port_known = true;
    }
    for (;;) {
      int fds[3] = {tcp, udp, outer};
      bool ready[3] = {false, false, false};
      if (!relay_wait_logged(c, fds, 3, ready)) return;
      if (ready[0] && !watch_client()) return;
      if (ready[1] && !datagrams(udp)) return;
      if (ready[2] && !datagrams(outer)) return;
    }
  }
};

}  // namespace

bool udp_peer_unknown(const ClientRecord& client, const platform::Endpoint& sender) {
  if (client.own().next_server)
    return !client.upstream_udp_relay || !same_endpoint(sender, *client.upstream_udp_relay);
  // A target named in the request is the one peer admitted; the client's own
  // endpoint (or none) filters nothing, and peers are admitted by the rules.
  if (names_target(client)) return !same_endpoint(sender, client.own().dest_addr);
  return denied_by_rules(client, sender);
}

void udp_relay(ClientRecord& client) {
  UdpRelay relay{client, client.client_socket, client.udp_socket, client.peer_udp_socket};
  relay.run();
  if (relay.unsent > 1) {
    log_message(kLogSocket, &client, "%lld more UDP datagrams could not be sent\n",
                static_cast<long long>(relay.unsent - 1));
  }
  if (relay.past_next_server > 1) {
    log_message(kLogFirewall, &client,
                "%lld more UDP datagrams dropped: their rules name a next server this "
                "association does not go through\n",
                static_cast<long long>(relay.past_next_server - 1));
  }
}

bool same_endpoint(const platform::Endpoint& a, const platform::Endpoint& b) { return a == b; }

}  // namespace tarvex
