#include "daemon/session/wire_reader.h"

#include <algorithm>
#include <cstring>

#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"

namespace tarvex {

WireReader::WireReader(ClientRecord& client, int socket, Mode mode)
    : client_(client), socket_(socket), mode_(mode) {}

std::span<uint8_t> WireReader::data() const {
  return {client_.buffer.get() + begin_, end_ - begin_};
}

bool WireReader::receive(int wanted, size_t room) {
  // The bytes in hand move to the front, so that the whole buffer is room.
  if (begin_ > 0) {
    std::memmove(client_.buffer.get(), client_.buffer.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  size_t capacity = static_cast<size_t>(client_.buffer_size);
  if (end_ + room > capacity) {
    // Exact mode fails rather than receive less than the count; ahead mode makes do with the space
    // left.
    if (mode_ == Mode::kExact) return false;
    room = capacity - end_;
  }
  int got = recv_until(&client_, socket_, client_.timeout_ms, client_.buffer.get() + end_,
                       static_cast<int>(room), wanted, 0, deadline_);
  if (got < 0) return false;
  end_ += static_cast<size_t>(got);
  return true;
}

bool WireReader::fill(size_t wanted) {
  size_t have = end_ - begin_;
  if (have >= wanted) return true;
  size_t missing = wanted - have;
  // With 4 of 10 bytes in hand, exact mode offers room for just 6.
  size_t room = mode_ == Mode::kExact ? missing : static_cast<size_t>(client_.buffer_size);
  return receive(static_cast<int>(missing), room) && end_ - begin_ >= wanted;
}

bool WireReader::fill_to_nul() {
  // Only newly received bytes are searched, so the caller must first know that no NUL is in hand.
  if (mode_ == Mode::kAhead) return receive(-1, static_cast<size_t>(client_.buffer_size));
  do {
    if (!receive(1, 1)) return false;
  } while (client_.buffer[end_ - 1] != 0);
  return true;
}

void WireReader::take(size_t n) {
  begin_ += std::min(n, end_ - begin_);
  // An empty window restarts at the front, which spares the next receive a move.
  if (begin_ == end_) begin_ = end_ = 0;
}

void WireReader::keep_for_relay() {
  std::span<const uint8_t> rest = data();
  client_.client_pending.assign(rest.begin(), rest.end());
  begin_ = end_ = 0;
}

}  // namespace tarvex
