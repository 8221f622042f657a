// The TCP relay: every chunk is forwarded as soon as it has arrived, through
// the client's coders and handler, with one buffer and no allocation.
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "daemon/config/model.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/relay_io.h"
#include "daemon/relay/relay.h"
#include "daemon/relay/relay_coder.h"
#include "daemon/relay/relay_park.h"
#include "daemon/relay/relay_wait.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

enum Direction { kFromClient = 0, kFromRemote = 1 };
// The level of the lines that name each chunk and its length.
constexpr int kChunkLogLevel = kLogData;
// What a quiet relay reads at a time (see TcpRelay::quiet).
constexpr int32_t kQuietChunk = 512;

struct TcpRelay {
  explicit TcpRelay(ClientRecord& client)
      : c(client), sock{client.client_socket, client.remote_socket} {}

  ClientRecord& c;
  int sock[2];
  bool sending[2] = {true, true};  // whether each side may still send to us
  // Without coders and with the built-in handler nothing looks at the data:
  // once a direction carries full chunks, they move inside the kernel.
  bool pass_through = false;
  bool splicing[2] = {false, false};
  platform::SplicePipe pipe[2];
  // Where nothing looks at the chunks, the relay starts quiet: the client's
  // buffer is given back and small chunks are read into quiet_buffer, so
  // that an idle or interactive connection holds no more than that. The
  // first chunk that fills it brings the buffer back for good.
  bool quiet = false;
  uint8_t quiet_buffer[kQuietChunk];
  // The client's time-out as it stood when the relay was parked: the first
  // wait after it has what is left (none: no time-out).
  bool resumed = false;
  std::optional<ParkClock::time_point> deadline;
  // A park that failed is not tried again; without an end to run elsewhere
  // the relay is never parked.
  bool park_refused = false;
  bool can_park = true;

  int32_t chunk_max() const { return quiet ? kQuietChunk : c.buffer_size - kCoderRoom; }
  uint8_t* chunk() { return quiet ? quiet_buffer : c.buffer.get(); }
  // A spliced chunk needs no room in the buffer. While the per-chunk lines
  // are logged it keeps the buffer's limit, so that they read as always.
  size_t splice_max(int dir) const {
    return log_threshold() >= kChunkLogLevel ? static_cast<size_t>(chunk_max())
                                             : pipe[dir].capacity();
  }

  // Decoder and handler. false ends the relay; *forward says whether the
  // chunk goes on.
  bool inspect(int dir, int32_t* len, bool* forward) {
    if (dir == kFromClient && !run_coder(c, c.client_coder, c.auth_session, len, 0,
                                         "Failed to decode packet from client"))
      return false;
    if (dir == kFromRemote && !run_coder(c, c.upstream_coder, c.upstream_auth_session, len, 1,
                                         "Failed to decode packet from remote socks server"))
      return false;
    int32_t verdict = c.own().handler(c.auth_session, sock[0], sock[1], c.client_addr.as_ipv4(),
                                      c.own().dest_addr.as_ipv4(), chunk(), len, dir, 1);
    *forward = verdict == TARVEX_HANDLER_FORWARD;
    return verdict != TARVEX_HANDLER_END && (!*forward || coded_length_ok(c, *len));
  }

  bool encode(int dir, int32_t* len) {
    if (dir == kFromRemote)
      return run_coder(c, c.client_coder, c.auth_session, len, 1,
                       "Failed to code packet for client");
    return run_coder(c, c.upstream_coder, c.upstream_auth_session, len, 0,
                     "Failed to code packet for remote socks server");
  }

  bool half_closed() const { return sending[0] != sending[1]; }

  // The end of one side's stream: pass it on and keep the other direction.
  // What is left of the connection has fin_timeout_ms to finish: that long
  // at most without data from the side still sending, and as long for each
  // send to the side that closed, which a reader that stopped would
  // otherwise hold for ever.
  void end_of_stream(int dir) {
    log_message(kLogEvent, &c, "The peer on sock %d broke the connection\n", sock[dir]);
    sending[dir] = false;
    // A side that has gone already is found by the next send to it.
    if (platform::sock_shutdown_write(sock[1 - dir]) != 0)
      log_message(kLogCheck, &c, "shutdown() error %s\n", last_socket_error_text());
    if (half_closed() && platform::sock_set_send_timeout(sock[dir], c.fin_timeout_ms) != 0)
      log_message(kLogCheck, &c, "setsockopt() error %s\n", last_socket_error_text());
  }

  void log_fin_timeout() {
    log_message(kLogEvent, &c, "Half-closed connection idle for %d seconds (fintimeout)\n",
                c.fin_timeout_ms / 1000);
  }

  // Whether the relay may be parked when it has been idle long enough: with
  // both sides open, nothing looking into the data, and no per-chunk lines.
  bool may_park() const {
    return c.park_idle_ms > 0 && can_park && pass_through && !park_refused && !half_closed() &&
           log_threshold() < kChunkLogLevel;
  }

  // The limit of a wait with both sides open: the client's time-out, or
  // what was left of it when the relay was parked.
  int wait_limit() {
    if (!resumed) return c.timeout_ms;
    resumed = false;
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ParkClock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  }

  // The wait of a relay that may be parked: *park when it has been idle for
  // park_idle_ms, with the time-out still to come.
  bool wait_or_park(bool* ready, bool* park) {
    const int limit = wait_limit();
    if (!may_park() || (limit >= 0 && limit <= c.park_idle_ms))
      return relay_wait_ok(c, platform::relay_wait(sock, 2, limit, ready));
    const auto since = ParkClock::now();
    const int r = platform::relay_wait(sock, 2, c.park_idle_ms, ready);
    if (r != 0) return relay_wait_ok(c, r);
    *park = true;
    deadline.reset();
    if (limit >= 0) deadline = since + std::chrono::milliseconds(limit);
    return false;
  }

  // Until a side that still sends is readable; false ends the relay, logged,
  // unless *park says it is to be parked. With one side closed the wait also
  // ends when that side goes altogether: a client that has closed its socket
  // answers the next send to it with a reset, and nothing more can reach it.
  bool wait(bool* ready, bool* park) {
    if (!half_closed()) return wait_or_park(ready, park);
    const int open = sending[kFromClient] ? kFromClient : kFromRemote;
    const int fds[2] = {sock[open], sock[1 - open]};
    const bool fin_first = c.timeout_ms < 0 || c.fin_timeout_ms < c.timeout_ms;
    bool got[2] = {false, false};
    const int r =
        platform::relay_wait(fds, 2, fin_first ? c.fin_timeout_ms : c.timeout_ms, got, 1u << 1);
    if (r > 0 && got[1]) {
      platform::sock_take_error(fds[1]);
      log_message(kLogSocket, &c, "Connection on sock %d lost: %s\n", fds[1],
                  last_socket_error_text());
      return false;
    }
    if (r == 0 && fin_first) {
      log_fin_timeout();
      return false;
    }
    if (!relay_wait_ok(c, r)) return false;
    ready[open] = got[0];
    ready[1 - open] = false;
    return true;
  }

  // Without memory for the buffer the relay stays quiet: slower, but on.
  void end_quiet() {
    c.buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(c.buffer_size)]);
    quiet = !c.buffer;
  }

  // Receives one chunk from a side and forwards it; false ends the relay.
  bool relay_chunk(int dir) {
    // Logged chunks keep the buffer's limit, also after a re-read that
    // raised the level.
    if (quiet && log_threshold() >= kChunkLogLevel) end_quiet();
    const bool spliced = splicing[dir];
    ssize_t got = spliced ? pipe[dir].receive(sock[dir], splice_max(dir))
                          : platform::sock_recv(sock[dir], chunk(), chunk_max());
    if (got < 0) {
      log_message(kLogSocket, &c, "recv() for sock %d error %s\n", sock[dir],
                  last_socket_error_text());
      return false;
    }
    if (got == 0) {
      end_of_stream(dir);
      return true;
    }
    return forward_chunk(dir, static_cast<int32_t>(got), spliced);
  }

  // What the client sent behind its request, before the relay began, goes
  // first, as chunks of the usual size.
  bool relay_pending() {
    std::vector<uint8_t> pending = std::move(c.client_pending);
    c.client_pending.clear();
    for (size_t at = 0; at < pending.size();) {
      size_t len = std::min(pending.size() - at, static_cast<size_t>(chunk_max()));
      std::memcpy(c.buffer.get(), pending.data() + at, len);
      at += len;
      if (!forward_chunk(kFromClient, static_cast<int32_t>(len), false)) return false;
    }
    return true;
  }

  // Forwards the chunk of len bytes received from dir, which is in the
  // buffer, or in the pipe when spliced; false ends the relay.
  bool forward_chunk(int dir, int32_t len, bool spliced) {
    const int32_t got = len;
    if (dir == kFromRemote) c.bytes_in += len;
    log_message(kChunkLogLevel, &c, "data received on sock %d length %d\n", sock[dir], len);
    bool forward = true;
    if (!spliced && !inspect(dir, &len, &forward)) return false;
    if (!forward) return true;
    if (!spliced && !encode(dir, &len)) return false;
    if (dir == kFromClient) c.bytes_out += len;
    int to = sock[1 - dir];
    log_message(kChunkLogLevel, &c, "data sent to sock %d length %d\n", to, len);
    ssize_t sent = spliced ? pipe[dir].send(to, len) : platform::sock_send(to, chunk(), len);
    if (sent < 0) {
      if (half_closed() && platform::sock_errno() == platform::kSockEWOULDBLOCK) {
        log_fin_timeout();
      } else {
        log_message(kLogSocket, &c, "send() error %s\n", last_socket_error_text());
      }
      return false;
    }
    if (spliced || got != chunk_max()) return true;
    if (quiet) {
      end_quiet();
    } else if (pass_through) {
      splicing[dir] = pipe[dir].open();
    }
    return true;
  }

  // true when the relay is to be parked, false at its end.
  bool run() {
    log_message(kLogCheck, &c, "internal socket %d / external socket %d\n", sock[0], sock[1]);
    if (!c.buffer || c.buffer_size <= kCoderRoom) return false;
    pass_through = !c.client_coder && !c.upstream_coder && c.own().handler.fn == builtin_handler;
    // Small chunks go out at once rather than waiting to be coalesced.
    // A socket that is not TCP has no such option; the relay goes on.
    for (int s : sock) {
      if (platform::sock_setsockopt_int(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0)
        log_message(kLogCheck, &c, "setsockopt() error %s\n", last_socket_error_text());
      keep_relayed_alive(c, s);
    }
    if (!relay_pending()) return false;
    if (pass_through && log_threshold() < kChunkLogLevel) {
      quiet = true;
      c.buffer.reset();
    }
    return loop();
  }

  // The relay from its next wait on; true when it is to be parked.
  bool loop() {
    while (sending[0] || sending[1]) {
      bool ready[2] = {false, false};
      bool park = false;
      if (!wait(ready, &park)) return park;
      // The client's side is served first.
      for (int d : {kFromClient, kFromRemote})
        if (ready[d] && !relay_chunk(d)) return false;
    }
    return false;
  }

  // Where a parked relay goes on: quiet, without its buffer, its pipes
  // closed (a spliced chunk is always sent whole, so they are empty).
  void go_on_from_park(std::optional<ParkClock::time_point> due) {
    pass_through = true;
    quiet = true;
    resumed = true;
    deadline = due;
  }
};

// A relay that is to be parked goes to the pool; one that cannot go on here
// as before. record is null when it was parked.
void park_or_go_on(TcpRelay& relay, bool park, std::unique_ptr<ClientRecord>& record,
                   const ClientFinish& finish) {
  while (park) {
    // An idle relay holds no buffer.
    record->buffer.reset();
    if (park_relay(record, finish, relay.deadline)) return;
    relay.go_on_from_park(relay.deadline);
    relay.park_refused = true;
    park = relay.loop();
  }
}

}  // namespace

void tcp_relay(std::unique_ptr<ClientRecord>& record, const ClientFinish& finish) {
  TcpRelay relay(*record);
  relay.can_park = static_cast<bool>(finish);
  park_or_go_on(relay, relay.run(), record, finish);
}

void resume_tcp_relay(std::unique_ptr<ParkedRelay> parked) {
  std::unique_ptr<ClientRecord> record = std::move(parked->record);
  // Memory that runs out ends this client alone, as on its own thread.
  try {
    TcpRelay relay(*record);
    relay.go_on_from_park(parked->deadline);
    park_or_go_on(relay, relay.loop(), record, parked->finish);
  } catch (const std::bad_alloc&) {
    log_message(kLogProcess, record.get(), "Not enough memory for this client, so close it\n");
  }
  if (record) parked->finish(std::move(record));
}

}  // namespace tarvex
