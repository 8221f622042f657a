// See proxy_intake.h.
#include "daemon/listen/proxy_intake.h"

#include <arpa/inet.h>

#include <array>

#include "daemon/config/values.h"
#include "daemon/listen/accepted_client.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_record.h"
#include "daemon/wire/proxy_header.h"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 1 while any is left.
int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Takes n bytes that a peek has shown to be queued.
bool consume(int fd, uint8_t* to, size_t n) {
  while (n > 0) {
    const ssize_t got = platform::sock_recv(fd, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

platform::Endpoint socket_address(const wire::Address& a) {
  if (a.type == wire::AddressType::kIpv6) return platform::Endpoint::ipv6(a.ipv6, a.port);
  return platform::Endpoint::ipv4(a.ipv4, a.port);
}

// What a whole header names: no client (LOCAL), or the client (with ipv6
// an IPv6 one too) and where it connected to.
ProxyIntake named_client(const wire::ProxyHeader& header, bool ipv6, ProxiedClient* client) {
  if (header.command == wire::ProxyCommand::kLocal) return ProxyIntake::kLocal;
  const auto taken_type = [ipv6](wire::AddressType t) {
    return t == wire::AddressType::kIpv4 || (ipv6 && t == wire::AddressType::kIpv6);
  };
  if (!taken_type(header.source.type)) return ProxyIntake::kIpv6;
  client->client = socket_address(header.source);
  // A destination of a family not taken (an IPv6 listener of the balancer,
  // with ipv6 off) is not passed on.
  if (taken_type(header.destination.type)) client->target = socket_address(header.destination);
  return ProxyIntake::kClient;
}

}  // namespace

bool from_balancer(const platform::Endpoint& peer, const std::list<AddressRange>& ranges) {
  for (const AddressRange& r : ranges) {
    if (range_covers(r, peer)) return true;
  }
  return false;
}

ProxyIntake read_proxy_header(int fd, Clock::time_point deadline, ProxiedClient* client,
                              bool ipv6) {
  // The bytes are looked at before they are taken: of what a peek shows,
  // only the header's own are received, and while the header is not whole
  // everything shown belongs to it. So nothing behind it leaves the socket.
  std::array<uint8_t, wire::kProxyV2FixedPart + wire::kProxyV2MaxBody> buf;
  static_assert(buf.size() >= wire::kProxyV1MaxLine);
  size_t taken = 0;
  for (;;) {
    const int ms = ms_until(deadline);
    if (ms == 0) return ProxyIntake::kTimedOut;
    const int fds[1] = {fd};
    bool ready[1] = {false};
    const int waited = platform::wait_readable(fds, ms, ready);
    if (waited == 0) return ProxyIntake::kTimedOut;
    if (waited < 0) return ProxyIntake::kFailed;
    const ssize_t shown = platform::sock_peek(fd, buf.data() + taken, buf.size() - taken);
    if (shown < 0) return ProxyIntake::kFailed;
    if (shown == 0) return ProxyIntake::kCut;
    wire::ProxyHeader header;
    const size_t in_hand = taken + static_cast<size_t>(shown);
    const wire::Parse p = wire::decode_proxy_header({buf.data(), in_hand}, &header);
    if (p.is_malformed()) return ProxyIntake::kMalformed;
    const size_t now = p.is_done() ? p.size - taken : static_cast<size_t>(shown);
    if (!consume(fd, buf.data() + taken, now)) return ProxyIntake::kFailed;
    taken += now;
    if (!p.is_done()) continue;
    return named_client(header, ipv6, client);
  }
}

void log_proxy_refusal(int level, const platform::Endpoint& balancer, ProxyIntake why) {
  char from[platform::kEndpointTextSize];
  platform::host_text(balancer, from);
  const unsigned port = platform::port_of(balancer);
  switch (why) {
    case ProxyIntake::kMalformed:
      log_message(level, &balancer, "Malformed PROXY header from %s:%u\n", from, port);
      break;
    case ProxyIntake::kCut:
      log_message(level, &balancer, "PROXY header from %s:%u cut short\n", from, port);
      break;
    case ProxyIntake::kTimedOut:
      log_message(level, &balancer, "No whole PROXY header from %s:%u in time\n", from, port);
      break;
    case ProxyIntake::kIpv6:
      log_message(level, &balancer, "PROXY header from %s:%u names an IPv6 client; IPv6 is off\n",
                  from, port);
      break;
    case ProxyIntake::kFailed:
      log_message(level, &balancer, "PROXY header from %s:%u not received: %s\n", from, port,
                  last_socket_error_text());
      break;
    case ProxyIntake::kClient:
    case ProxyIntake::kLocal:
      break;
  }
}

void log_proxy_taken(const platform::Endpoint& balancer, ProxyIntake how,
                     const ProxiedClient& client) {
  if (!log_wanted(kLogEvent)) return;
  char from[platform::kEndpointTextSize], named[platform::kEndpointTextSize];
  platform::host_text(balancer, from);
  if (how == ProxyIntake::kLocal) {
    log_message(kLogEvent, &balancer, "PROXY header from %s:%u names no client\n", from,
                platform::port_of(balancer));
    return;
  }
  log_message(kLogEvent, &balancer, "PROXY header from %s:%u names %s:%u\n", from,
              platform::port_of(balancer), platform::host_text(client.client, named),
              platform::port_of(client.client));
}

bool take_proxied_client(Acceptors& set, SharedRefusals& refusals, int level, int32_t timeout_ms,
                         int fd, ClientRecord& record) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const platform::Endpoint balancer = record.client_addr;
  ProxiedClient named;
  const ProxyIntake got = read_proxy_header(fd, deadline, &named, record.ipv6);
  if (got != ProxyIntake::kClient && got != ProxyIntake::kLocal) {
    platform::MutexLock lock(refusals.mutex);
    if (refusals.shown(set)) log_proxy_refusal(level, balancer, got);
    return false;
  }
  log_proxy_taken(balancer, got, named);
  record.handshake_deadline = deadline;
  if (got == ProxyIntake::kClient) {
    record.client_addr = named.client;
    if (!named.target.address_is_zero()) record.proxied_target = named.target;
  }
  return true;
}

}  // namespace tarvex
