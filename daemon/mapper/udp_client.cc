// The answer side of a UDP mapper client: its thread and its end.
#include "daemon/mapper/udp_client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/relay/relay.h"
#include "daemon/relay/relay_coder.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_log.h"
#include "daemon/session/wire_io.h"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline (0 when past), or -1 for none.
int remaining_ms(const std::optional<Clock::time_point>& deadline) {
  // No deadline becomes -1, so the wait has no limit. The cast cuts fractions: 1.9 ms left gives
  // 1, and 0.9 ms left already gives 0.
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

struct AnswerLoop {
  ClientRecord& c;
  int shared;                     // the mapper's socket, towards the client
  platform::Endpoint from_local;  // see UdpClient::answer_from
  std::optional<Clock::time_point> deadline;

  void renew() {
    // A negative timeout_ms leaves deadline empty, so the client never times out. Otherwise the
    // full span starts again from now.
    if (c.timeout_ms >= 0) deadline = Clock::now() + std::chrono::milliseconds(c.timeout_ms);
  }

  // The next server's TCP connection only tells us when it ends.
  bool watch_next_server() {
    log_message(kLogCheck, &c, "Something at tcp socket %d\n", c.remote_socket.load());
    // The bytes read are discarded; only the result counts. Using the datagram buffer is harmless,
    // as answer() runs afterwards and fills it anew.
    ssize_t n = platform::sock_recv(c.remote_socket, c.buffer.get(), c.buffer_size);
    if (n < 0) {
      log_message(kLogSocket, &c, "recv() error %s\n", last_socket_error_text());
      return false;
    }
    if (n == 0) {
      log_message(kLogEvent, &c, "The peer broke the connection\n");
      return false;
    }
    return true;
  }

  // One datagram on udp_socket; false ends the client.
  bool answer() {
    platform::Endpoint from{};
    ssize_t n =
        platform::sock_recvfrom(c.udp_socket, c.buffer.get(), c.buffer_size - kUdpRoom, &from);
    if (n < 0) {
      log_message(kLogSocket, &c, "recvfrom() error %s\n", last_socket_error_text());
      return false;
    }
    // Only the destination (or the next server's relay) answers; an empty
    // datagram from it is an answer like any other.
    const platform::Endpoint& expected =
        c.own().next_server ? *c.upstream_udp_relay : *c.own().mapper_dest_addr;
    if (!same_endpoint(from, expected)) return true;
    renew();
    int32_t len = static_cast<int32_t>(n);
    int32_t verdict = c.own().handler(c.auth_session, shared, c.udp_socket, c.client_addr.as_ipv4(),
                                      c.own().dest_addr.as_ipv4(), c.buffer.get(), &len, 1, 0);
    if (verdict == TARVEX_HANDLER_END) return false;
    if (verdict != TARVEX_HANDLER_FORWARD) return true;
    if (len < 0 || len > c.buffer_size) return false;
    char text[platform::kEndpointTextSize];
    log_message(kLogStep, &c, "Sending UDP for client %s:%d\n",
                platform::host_text(c.client_addr, text), platform::port_of(c.client_addr));
    c.bytes_in += static_cast<uint64_t>(len);
    if (c.own().next_server) {
      if (!run_coder(c, c.upstream_coder, c.upstream_auth_session, &len, 0,
                     "Failed to decode packet from remote socks client"))
        return false;
      platform::Endpoint inner{};
      if (socks5_udp_header(&c, c.buffer.get(), &len, &inner, kUdpUnwrap) != 0) return true;
      if (!same_endpoint(inner, *c.own().mapper_dest_addr)) return true;
    }
    if (platform::sock_sendto_from(shared, c.buffer.get(), static_cast<size_t>(len), c.client_addr,
                                   from_local) < 0) {
      log_message(kLogSocket, &c, "sendto()1 error %s. Shutdown client\n",
                  last_socket_error_text());
      return false;
    }
    return true;
  }

  void run() {
    renew();
    for (;;) {
      const int fds[2] = {c.udp_socket, c.remote_socket};
      const size_t n = c.own().next_server ? 2 : 1;
      bool ready[2] = {false, false};
      int r =
          platform::wait_readable(std::span(fds, n), remaining_ms(deadline), std::span(ready, n));
      if (r < 0) {
        log_message(failed_wait_level(), &c, "select() error %s\n", last_socket_error_text());
        return;
      }
      if (r == 0) {
        log_message(kLogEvent, &c, "Shutdowning client by timeout\n");
        return;
      }
      if (n == 2 && ready[1] && !watch_next_server()) return;
      if (ready[0] && !answer()) return;
    }
  }
};

}  // namespace

UdpClient::~UdpClient() {
  if (!record) return;  // never made: nothing was opened
  if (started) {
    end_client(std::move(record));
  } else {
    // Never served: its own sockets closed, no user log line.
    record->forget_socket(record->client_socket);
    record->close_socket(record->remote_socket);
    record->close_socket(record->udp_socket);
  }
  // The mapper's socket too is given up before the end is counted.
  mapper_socket.reset();
  if (listed) client_finished();
}

void leave_udp_client(RunningMapper& mapper, const std::shared_ptr<UdpClient>& client,
                      bool cancel) {
  platform::MutexLock lock(mapper.clients.mutex);
  auto it = std::find(mapper.udp_clients.begin(), mapper.udp_clients.end(), client);
  if (it == mapper.udp_clients.end()) return;
  // The caller's reference keeps the client alive here, so its destructor does not run under this
  // lock.
  mapper.udp_clients.erase(it);
  if (client_list_remove(client->record.get(), mapper.clients) != 0)
    log_message(kLogProcess, client->record.get(),
                "Can't remove client from mapper client list...\n");
  if (cancel) client->record->cancel_sockets();
}

void udp_client_thread(const std::shared_ptr<UdpClient>& client,
                       const std::shared_ptr<RunningMapper>& mapper) {
  client->started = true;
  ClientRecord& c = *client->record;
  c.accepted = true;
  AnswerLoop loop{c, client->mapper_socket->get(), client->answer_from, std::nullopt};
  loop.run();
  leave_udp_client(*mapper, client, false);
}

}  // namespace tarvex
