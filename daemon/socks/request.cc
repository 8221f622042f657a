// Placeholder until requests are carried out: a client is closed once it has
// logged in, and nothing answers a request.
#include "daemon/socks/request.h"

#include "daemon/socks/negotiate.h"

namespace tarvex {

int socks5_request(ClientRecord& client, int count) {
  if (socks5_negotiate(client, count) != 0) return 1;
  return 1;
}

int socks4_request(ClientRecord&, int) { return 1; }

}  // namespace tarvex
