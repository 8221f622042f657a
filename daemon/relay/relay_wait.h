// What both relays share: their wait, with its two ends logged alike, and
// the keep-alive of the relayed connections.
#pragma once

namespace tarvex {

struct ClientRecord;

// The wait of both relays: until one of n (at most 3) sockets is readable,
// for at most the client's time-out. false, logged, when the wait fails or
// the time passes: the relay ends.
[[nodiscard]] bool relay_wait_logged(const ClientRecord& client, const int* fds, int n,
                                     bool* ready);
// The same for the result r of a relay's own platform::relay_wait: false,
// logged, for a failed wait and for the client's time-out.
[[nodiscard]] bool relay_wait_ok(const ClientRecord& client, int r);

// With the Global keepalive set, TCP keep-alive on a relayed connection, so
// that a peer that vanished without a word ends the relay; a failure is
// logged and the relay goes on.
void keep_relayed_alive(const ClientRecord& client, int fd);

}  // namespace tarvex
