// See login.h.
#include "daemon/mapper/login.h"

#include "daemon/access/negotiate.h"
#include "daemon/log/log.h"
#include "daemon/mapper/dest_connect.h"
#include "daemon/platform/locks.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_reader.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

namespace {

// The method the client must use, from the dynamic auth function or the
// entry; false when the function fails.
bool fix_auth_method(ClientRecord& client, const MapperEntry& entry) {
  uint8_t method = entry.auth;
  if (entry.dynauth) {
    const sockaddr_in* addr = ext_client_address(client, "dynauth");
    if (!addr) return false;
    if (entry.dynauth(addr, &method) != 0) {
      log_message(kLogMapper, &client, "Cant receive auth method from dynamic auth\n");
      return false;
    }
  }
  platform::MutexLock lock(client.state_mutex);
  client.state.auth_method = method;
  return true;
}

// The mapper's login exchange: version 1, then SOCKS5's method negotiation
// and password check against the mapper's own logins, all of it by deadline
// however the client spends the time (silent, or a byte now and then). 0
// when passed.
int authenticate(ClientRecord& client, std::chrono::steady_clock::time_point deadline) {
  // An Auth module reads its own exchange off the socket: nothing of it may
  // be taken ahead.
  WireReader reader(client, client.client_socket, client_reader_mode(client.own().auth_method));
  reader.set_deadline(deadline);
  if (!reader.fill(2)) {
    log_message(kLogSocket, &client, "Cant recv enouph adat from socket\n");
    return 1;
  }
  const uint8_t version = reader.data()[0];
  if (version != wire::kMapperVersion) {
    log_message(kLogMapper, &client, "Wrong protocol version %x\n", version);
    return 1;
  }
  if (socks5_negotiate(client, reader) != 0) return 1;
  // What the client sent behind its login is data for the destination.
  reader.keep_for_relay();
  return 0;
}

}  // namespace

int mapper_login(ClientRecord& client, std::chrono::steady_clock::time_point deadline) {
  if (!fix_auth_method(client, *client.mapper_entry)) return 1;
  if (client.own().auth_method != 0 && authenticate(client, deadline) != 0) return 1;
  return select_dest_group(client, &client.mapper_target) == 0 ? 0 : 1;
}

}  // namespace tarvex
