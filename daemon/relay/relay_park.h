// The parked TCP relays: relays idle for their client's park_idle_ms wait
// with no thread of their own, their two sockets in one set that a small
// pool of threads serves.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "daemon/relay/relay.h"

namespace tarvex {

using ParkClock = std::chrono::steady_clock;

struct ParkedRelay {
  std::unique_ptr<ClientRecord> record;
  ClientFinish finish;
  // When the client's time-out passes, the idle clock running on while it is
  // parked; none without a time-out.
  std::optional<ParkClock::time_point> deadline;
  std::multimap<ParkClock::time_point, uint64_t>::iterator due{};
};

// Hands the relay of record, whose sockets are its client_socket and
// remote_socket, to the pool: true when it was taken (record is null then).
// false, the record untouched, when it cannot be parked (no memory, no
// set, no thread for the pool): the relay goes on on its own thread.
[[nodiscard]] bool park_relay(std::unique_ptr<ClientRecord>& record, const ClientFinish& finish,
                              std::optional<ParkClock::time_point> deadline);

// Made in tcp_relay.cc: a pool thread goes on with a parked relay, whose
// sockets have come ready or whose time-out has come; at its end it runs the
// relay's finish, unless it was parked again.
void resume_tcp_relay(std::unique_ptr<ParkedRelay> parked);

}  // namespace tarvex
