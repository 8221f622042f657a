// The PROXY protocol header with which a balancer (HAProxy's send-proxy and
// send-proxy-v2) begins a connection it relays, read off the accepted
// socket before anything else, so that the client it names is the client
// for everything after: the User entry, the rules, host patterns, both
// logs, LIST and the re-read's check.
//
// Only a connection from an address of the listener's proxyips list is read
// this way; it must begin with a valid header. A connection from elsewhere
// is served as any other, so a header it sends is never believed.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <list>

#include "daemon/config/model.h"
#include "daemon/platform/endpoint.h"

namespace tarvex {

struct ClientRecord;
class Acceptors;
class SharedRefusals;

// Whether peer is one of the balancers ranges lists.
[[nodiscard]] bool from_balancer(const platform::Endpoint& peer,
                                 const std::list<AddressRange>& ranges);

enum class ProxyIntake : uint8_t {
  kClient,     // the header names the client, in *client
  kLocal,      // LOCAL or UNKNOWN (a health check): the connection's own addresses stand
  kMalformed,  // not a valid header
  kCut,        // the balancer closed before the header was whole
  kTimedOut,   // not whole by the deadline
  kIpv6,       // it names an IPv6 client, and ipv6 is off
  kFailed,     // a receive failed (the thread's last socket error says why)
};

// What a header names: the client, and the address it connected to (where
// the balancer took it). Ports and addresses in network byte order.
struct ProxiedClient {
  platform::Endpoint client;
  platform::Endpoint target;
};

// Reads the header off fd by deadline, taking exactly its bytes from the
// socket: whatever the balancer sent behind it in the same segment (the
// client's first SOCKS bytes) stays queued for the client's own reader.
// *client is filled for kClient. With ipv6 an IPv6 client is taken too.
[[nodiscard]] ProxyIntake read_proxy_header(int fd, std::chrono::steady_clock::time_point deadline,
                                            ProxiedClient* client, bool ipv6 = false);

// The one line of a refused header (not kClient or kLocal), at level, headed
// by the balancer's address.
void log_proxy_refusal(int level, const platform::Endpoint& balancer, ProxyIntake why);
// The line of a header taken: which client the balancer's connection is for.
void log_proxy_taken(const platform::Endpoint& balancer, ProxyIntake how,
                     const ProxiedClient& client);

// For the client record of a connection fd from one of proxyips, accepted
// by one of set's threads: reads the header within timeout_ms from now (the
// Global timeout), and makes the client it names the record's client (client_addr,
// proxied_target); the SOCKS handshake's deadline runs on from the same
// start (handshake_deadline). false when refused, with its line written as
// refusals lets it be.
[[nodiscard]] bool take_proxied_client(Acceptors& set, SharedRefusals& refusals, int level,
                                       int32_t timeout_ms, int fd, ClientRecord& record);

}  // namespace tarvex
