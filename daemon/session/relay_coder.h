// Running a client's coder on the chunk or datagram in its buffer.
#pragma once

#include <cstdint>

#include "daemon/session/client_record.h"

namespace tarvex {

// Runs the coder (if bound) on the first *len bytes of the record's buffer;
// false, with failure logged, when the coder fails or leaves a length outside
// the buffer: the relay is to end.
bool run_coder(ClientRecord& c, const ExtFn<tarvex_coder_fn>& coder, tarvex_handle session,
               int32_t* len, int direction, const char* failure);

}  // namespace tarvex
