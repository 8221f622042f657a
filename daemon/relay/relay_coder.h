// Running a client's coder on the chunk or datagram in its buffer.
#pragma once

#include <cstdint>

#include "daemon/session/client_record.h"

namespace tarvex {

// Room left behind each chunk or datagram, so that a coder or the handler
// may lengthen it.
constexpr int32_t kCoderRoom = 1024;

// Whether a length that a coder or the handler left still lies within the
// record's buffer.
inline bool coded_length_ok(const ClientRecord& c, int32_t len) {
  return len >= 0 && len <= c.buffer_size;
}

// Runs the coder (if bound) on the first *len bytes of the record's buffer;
// false, with failure logged, when the coder fails or leaves a length outside
// the buffer: the relay is to end.
[[nodiscard]] bool run_coder(ClientRecord& c, const ExtFn<tarvex_coder_fn>& coder,
                             tarvex_handle session, int32_t* len, int direction,
                             const char* failure);

}  // namespace tarvex
