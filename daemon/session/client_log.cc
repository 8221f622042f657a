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

const sockaddr_in* ext_client_address(const ClientRecord& client, const char* function) {
  if (const sockaddr_in* a = client.client_addr.as_ipv4()) return a;
  log_message(kLogSocks, &client, "IPv6 client refused: %s takes IPv4 addresses only\n", function);
  return nullptr;
}

bool ext_functions_fit(const ClientRecord& client, const platform::Endpoint& dest) {
  if (!client.client_addr.is_ipv6() && !dest.is_ipv6()) return true;
  const char* function = client.own().handler.module ? "handler"
                         : client.client_coder       ? "the auth module's coder"
                         : client.upstream_coder     ? "the next server's coder"
                                                     : nullptr;
  if (!function) return true;
  log_message(kLogSocks, &client, "IPv6 request refused: %s takes IPv4 addresses only\n", function);
  return false;
}

}  // namespace tarvex
