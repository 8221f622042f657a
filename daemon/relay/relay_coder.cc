#include "daemon/relay/relay_coder.h"

#include "daemon/log/log.h"
#include "daemon/session/client_log.h"

namespace tarvex {

bool run_coder(ClientRecord& c, const ExtFn<tarvex_coder_fn>& coder, tarvex_handle session,
               int32_t* len, int direction, const char* failure) {
  if (!coder) return true;
  if (coder(session, c.client_addr.as_ipv4(), c.own().dest_addr.as_ipv4(), c.buffer.get(), len,
            direction) == 0 &&
      coded_length_ok(c, *len))
    return true;
  log_message(kLogSocks, &c, "%s", failure);
  return false;
}

}  // namespace tarvex
