// Log lines about a client, headed by its address.
#include "daemon/session/client_log.h"

#include <cstdarg>

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

void log_message(int level, const ClientRecord* client, const char* format, ...) {
  if (!log_wanted(level)) return;
  va_list args;
  va_start(args, format);
  log_vmessage(level, client ? &client->client_addr : nullptr, format, args);
  va_end(args);
}

}  // namespace tarvex
