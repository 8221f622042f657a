// The relay handler an entry gets when it names none.
#include "daemon/config/model.h"

namespace tarvex {

extern "C" int32_t builtin_handler(tarvex_handle, int32_t, int32_t, const sockaddr_in*,
                                   const sockaddr_in*, uint8_t*, int32_t*, int32_t, int32_t) {
  return TARVEX_HANDLER_FORWARD;
}

}  // namespace tarvex
