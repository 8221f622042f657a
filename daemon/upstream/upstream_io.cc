#include "daemon/upstream/upstream_io.h"

#include <algorithm>

#include "daemon/config/model.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

int upstream_send(ClientRecord& client, size_t len) {
  // A short count is a failure too: the remainder is not retried.
  if (platform::sock_send(client.remote_socket, client.buffer.get(), len) !=
      static_cast<ssize_t>(len)) {
    log_message(kLogSocket, &client, "send() error %s\n", last_socket_error_text());
    return 1;
  }
  return 0;
}

bool server_offers(const SocksServer& server, uint8_t method) {
  // The count is clamped to the array, so -1 searches nothing.
  size_t n = std::min(server.methods.size(), static_cast<size_t>(std::max(server.method_count, 0)));
  return std::find(server.methods.begin(), server.methods.begin() + n, method) !=
         server.methods.begin() + n;
}

}  // namespace tarvex
