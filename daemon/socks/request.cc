// Placeholder until requests are carried out: every request is answered with a
// failure and the log says that the service is not there yet.
#include "daemon/socks/request.h"

#include "daemon/log/log.h"
#include "daemon/socks/client_record.h"
#include "daemon/socks/negotiate.h"
#include "daemon/socks/wire.h"

namespace tarvex {

int socks5_request(ClientRecord& client, int count) {
  if (socks5_negotiate(client, count) != 0) return 1;
  log_message(kLogSocks, &client, "Requests are not available in this build\n");
  send_socks_reply(client, client.client_socket, sockaddr_in{}, 1, 5);
  return 1;
}

int socks4_request(ClientRecord& client, int) {
  log_message(kLogSocks, &client, "Requests are not available in this build\n");
  send_socks_reply(client, client.client_socket, sockaddr_in{}, 91, 4);
  return 1;
}

}  // namespace tarvex
