// The wait that both relays make, with its two ends logged alike.
#include "daemon/relay/relay_wait.h"

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/relay_io.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

bool relay_wait_logged(const ClientRecord& client, const int* fds, int n, bool* ready) {
  return relay_wait_ok(client, platform::relay_wait(fds, n, client.timeout_ms, ready));
}

bool relay_wait_ok(const ClientRecord& client, int r) {
  if (r < 0) {
    log_message(failed_wait_level(), &client, "select() error %s\n", last_socket_error_text());
    return false;
  }
  if (r == 0) {
    log_message(kLogSocket, &client, "timeout waiting data for/from client\n");
    return false;
  }
  return true;
}

void keep_relayed_alive(const ClientRecord& client, int fd) {
  if (client.keepalive_s <= 0) return;
  if (platform::sock_set_keepalive(fd, client.keepalive_s) != 0)
    log_message(kLogCheck, &client, "setsockopt() error %s\n", last_socket_error_text());
}

}  // namespace tarvex
