// The UDP relay of an association: datagrams between the client and its
// peers, through the coders, the handler and the rules, one buffer for all.
#include <cstring>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/relay_io.h"
#include "daemon/session/client_record.h"
#include "daemon/session/relay.h"
#include "daemon/session/relay_coder.h"
#include "daemon/session/rules.h"
#include "daemon/session/wire.h"

namespace tarvex {

namespace {

// Bytes of the client's connection read and thrown away at a time.
constexpr size_t kDiscardChunk = 256;

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool denied_by_rules(const ClientRecord& c, const sockaddr_in& dest) {
  auto user = c.get_user_entry();
  return !user || check_request(c, *user, dest, nullptr) != 0;
}

struct UdpRelay {
  ClientRecord& c;
  int tcp;
  int udp;
  bool first_from_client = true;

  enum Verdict { kForward, kDrop, kEnd };
  Verdict handle(int32_t* len, const sockaddr_in* peer, int direction) {
    int32_t v = c.handler(c.auth_session, tcp, udp, &c.client_addr, peer, c.buffer.get(), len,
                          direction, 0);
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

  bool from_client(int32_t len, const sockaddr_in& sender) {
    char text[16];
    log_message(kLogCheck, &c, "Received UDP from client at %s:%d\n",
                platform::ipv4_text(sender.sin_addr.s_addr, text), platform::port_of(sender));
    if (first_from_client) {
      c.set_client_port(sender.sin_port);
      first_from_client = false;
    }
    if (!run_coder(c, c.client_coder, c.auth_session, &len, 0,
                   "Failed to decode packet from client"))
      return false;
    Verdict v = handle(&len, &c.dest_addr, 0);
    if (v != kForward) return v == kDrop;
    sockaddr_in target{};
    if (socks5_udp_header(&c, c.buffer.get(), &len, &target, kUdpUnwrap) != 0) return true;
    log_message(kLogStep, &c, "Sending UDP from client to %s:%d\n",
                platform::ipv4_text(target.sin_addr.s_addr, text), platform::port_of(target));
    if (denied_by_rules(c, target)) {
      log_message(kLogEvent, &c, "UDP to %s:%d denied\n", text, platform::port_of(target));
      return true;
    }
    const sockaddr_in* to = &target;
    if (c.next_server) {
      if (!c.upstream_udp_relay) return true;
      if (socks5_udp_header(&c, c.buffer.get(), &len, &target, kUdpWrap) != 0) return true;
      if (!run_coder(c, c.upstream_coder, c.upstream_auth_session, &len, 1,
                     "Failed to encode packet for remote socks client"))
        return false;
      to = c.upstream_udp_relay.get();
    }
    c.bytes_out += len;
    if (platform::sock_sendto(udp, c.buffer.get(), len, *to) < 0) {
      log_message(kLogSocket, &c, "sendto()1 error %s\n", last_socket_error_text());
      return false;
    }
    return true;
  }

  bool from_peer(int32_t len, sockaddr_in sender) {
    char text[16];
    if (udp_peer_unknown(c, sender)) {
      log_message(kLogEvent, nullptr, "Rejecting UDP from unknown peer at %s:%d\n",
                  platform::ipv4_text(sender.sin_addr.s_addr, text), platform::port_of(sender));
      return true;
    }
    c.bytes_in += len;
    if (c.next_server) {
      if (!run_coder(c, c.upstream_coder, c.upstream_auth_session, &len, 0,
                     "Failed to decode packet from remote socks client"))
        return false;
      if (socks5_udp_header(&c, c.buffer.get(), &len, &sender, kUdpUnwrap) != 0) return false;
    }
    log_message(kLogCheck, &c, "Received UDP from peer at %s:%d\n",
                platform::ipv4_text(sender.sin_addr.s_addr, text), platform::port_of(sender));
    if (socks5_udp_header(&c, c.buffer.get(), &len, &sender, kUdpWrap) != 0) return false;
    Verdict v = handle(&len, &sender, 1);
    if (v != kForward) return v == kDrop;
    if (!run_coder(c, c.client_coder, c.auth_session, &len, 1, "Failed to code packet for client"))
      return false;
    log_message(kLogStep, &c, "Sending UDP to %s:%d\n",
                platform::ipv4_text(c.client_addr.sin_addr.s_addr, text),
                platform::port_of(c.client_addr));
    if (platform::sock_sendto(udp, c.buffer.get(), len, c.client_addr) < 0) {
      log_message(kLogSocket, &c, "sendto()2 error %s\n", last_socket_error_text());
      return false;
    }
    return true;
  }

  bool datagram() {
    sockaddr_in sender{};
    ssize_t n = platform::sock_recvfrom(udp, c.buffer.get(), c.buffer_size - kCoderRoom, &sender);
    if (n < 0) {
      log_message(kLogSocket, &c, "recvfrom() error %s\n", last_socket_error_text());
      return false;
    }
    if (n == 0) {
      log_message(kLogSocket, &c, "Null udp datagram. Bailing out\n");
      return false;
    }
    int32_t len = static_cast<int32_t>(n);
    // A next server's relay on the client's host is still the far side:
    // taking its datagrams for the client's would send them round for ever.
    bool next_relay =
        c.next_server && c.upstream_udp_relay && same_endpoint(sender, *c.upstream_udp_relay);
    if (!next_relay && sender.sin_addr.s_addr == c.client_addr.sin_addr.s_addr)
      return from_client(len, sender);
    return from_peer(len, sender);
  }

  void run() {
    log_message(kLogCheck, &c, "internal socket %d / external socket %d\n", tcp, udp);
    if (!c.buffer || c.buffer_size <= kCoderRoom) return;
    // The request's port, when it names one, is where the client sends from.
    if (c.dest_addr.sin_port != 0) c.set_client_port(c.dest_addr.sin_port);
    for (;;) {
      int fds[2] = {tcp, udp};
      bool ready[2] = {false, false};
      int r = platform::relay_wait(fds, 2, c.timeout_ms, ready);
      if (r < 0) {
        log_message(kLogSocket, &c, "select() error %s\n", last_socket_error_text());
        return;
      }
      if (r == 0) {
        log_message(kLogSocket, &c, "timeout waiting data for/from client\n");
        return;
      }
      if (ready[0] && !watch_client()) return;
      if (ready[1] && !datagram()) return;
    }
  }
};

}  // namespace

bool udp_peer_unknown(const ClientRecord& client, const sockaddr_in& sender) {
  if (client.next_server)
    return !client.upstream_udp_relay || !same_endpoint(sender, *client.upstream_udp_relay);
  // What the request named is the client's own address, not a peer: peers
  // are admitted by the rules alone.
  return denied_by_rules(client, sender);
}

void udp_relay(ClientRecord& client) {
  UdpRelay relay{client, client.client_socket, client.udp_socket};
  relay.run();
}

}  // namespace tarvex
