// UDP echo through one association, through a port forwarder, or straight to
// the echo port: a window of datagrams in flight, each answer sends the next;
// a silent pause counts the window as lost and refills it.
#pragma once

#include <algorithm>
#include <thread>

#include "bench/options.h"
#include "bench/target.h"

namespace bench {

inline int run_udp(const Options& o) {
  Targets targets(1, o.mux_port, o.udp_port);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  Fd control;
  Endpoint relay = targets.udp();
  size_t header = 0;
  uint8_t dgram[128] = {};
  if (o.path.forwarder) relay = *o.path.forwarder;
  if (o.path.proxy) {
    control = connect_tcp(*o.path.proxy, deadline);
    if (!control.ok()) return fail("connect failed");
    // All zeros: the client does not know yet where its datagrams come from.
    Endpoint any;
    any.ip = 0;
    std::string err = socks5_handshake(control.get(), o.path, 3, any, &relay, deadline);
    if (!err.empty()) return fail("UDP ASSOCIATE: " + err);
    if (relay.ip == 0) relay.ip = o.path.proxy->ip;
    Endpoint echo = targets.udp();
    dgram[3] = 1;
    std::memcpy(dgram + 4, &echo.ip, 4);
    uint16_t p = htons(echo.port);
    std::memcpy(dgram + 8, &p, 2);
    header = 10;
  }
  Fd u(socket(relay.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SockAddr ra = relay.sa();
  if (connect(u.get(), ra.get(), ra.len) != 0) return fail("UDP connect");
  const size_t len = header + 64;
  auto start = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warm));
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.secs));
  long in_flight = 0, answered = 0, lost = 0;
  uint8_t back[2048];
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    for (; in_flight < o.window; ++in_flight) send(u.get(), dgram, len, 0);
    pollfd p{u.get(), POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) {
      lost += in_flight;
      in_flight = 0;
      continue;
    }
    ssize_t r;
    while ((r = recv(u.get(), back, sizeof back, MSG_DONTWAIT)) >= 0) {
      if (static_cast<size_t>(r) < 64) continue;
      --in_flight;
      auto t = Clock::now();
      if (t >= start && t < end) ++answered;
    }
    in_flight = std::max(0L, in_flight);
  }
  if (answered == 0) return fail("no datagram came back");
  std::printf("ok rate=%.0f answered=%ld lost=%ld\n", answered / o.secs, answered, lost);
  return 0;
}

}  // namespace bench
