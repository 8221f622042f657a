// Reading SOCKS-shaped messages off one connection, one after the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/session/wire_io.h"
#include "daemon/wire/wire_codec.h"

namespace tarvex {

struct ClientRecord;

// The bytes received on a socket and not yet used, kept in the record's work
// buffer. A client may send its next message (or its first data) before it
// has read our answer to the last one; what a receive brings beyond the
// message being read stays here for the next step, and keep_for_relay hands
// it to the relay, which sends it on first.
//
// Between reads nothing else may write into the record's buffer.
class WireReader {
 public:
  // kAhead takes whatever a receive brings (a client's connection); kExact
  // never receives past the count asked for, or past the NUL of fill_to_nul,
  // so that what follows stays in the socket (a next server's, whose later
  // bytes the relay reads; a client's whose Auth module reads the socket).
  enum class Mode { kAhead, kExact };
  WireReader(ClientRecord& client, int socket, Mode mode = Mode::kAhead);
  // From now on no receive waits past deadline, however long the record's
  // time-out: a handshake bounded as a whole.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // The bytes in hand that no message has used yet.
  std::span<uint8_t> data() const;
  // Receives behind the bytes in hand until at least wanted are in hand
  // (one wait limited by the record's time-out each, and by the deadline);
  // false when the receive
  // failed (logged there) or the buffer is full.
  [[nodiscard]] bool fill(size_t wanted);
  // Receives until a receive brings a NUL byte (kExact: one byte at a time,
  // up to the NUL); false as for fill.
  [[nodiscard]] bool fill_to_nul();
  // Decodes with decode(data()) and receives what it asks for, until the
  // message is done or malformed. A failed receive leaves it needing more.
  template <typename Decode>
  [[nodiscard]] wire::Parse read(Decode decode) {
    for (;;) {
      wire::Parse p = decode(std::span<const uint8_t>(data()));
      if (!p.needs_more()) return p;
      if (!(p.size == 0 ? fill_to_nul() : fill(p.size))) return p;
    }
  }
  // The first n bytes in hand are used.
  void take(size_t n);
  // Whatever is still in hand goes to the record, for the relay to send on
  // before anything it receives itself; the reader is then empty.
  void keep_for_relay();

 private:
  bool receive(int wanted, size_t room);

  ClientRecord& client_;
  int socket_;
  Mode mode_;
  size_t begin_ = 0;  // of the bytes in hand, in the record's buffer
  size_t end_ = 0;
  WireDeadline deadline_;
};

}  // namespace tarvex
