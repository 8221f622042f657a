// Port mappers as the process frame and the control connection see them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace tarvex {

// Starts one thread per mapper of the running generation; 0, or 1 when a
// thread could not be started.
int start_mappers();
// Stops every running mapper and waits for its thread; 0 or 1.
int clearmaplist();
// Waits, at most timeout_ms, until every mapper thread that start_mappers
// started has made its first try to bind (bound, failed, or gone on to try
// again later): start-up reports the daemon ready only then. false when the
// time ran out.
bool wait_for_first_binds(int timeout_ms);

// One mapper client as the control connection lists it.
struct MapperClientView {
  int32_t id = -1;  // the client's thread id
  bool tcp = true;  // TcpMap or UdpMap
  sockaddr_in client_addr{};
  // The destination connected to; none while a TCP client is still
  // authenticating or connecting.
  std::optional<sockaddr_in> mapper_dest_addr;
};

// Calls visit for every client of every running mapper, mappers newest
// first, while holding the mapper registry's lock and then each mapper's
// client lock (in that order). visit may log but must not wait on the
// network or take these locks itself.
void for_each_mapper_client(const std::function<void(const MapperClientView&)>& visit);
// Cancels the sockets of the mapper client with that id (not a UDP mapper's
// shared socket), under the same locks; the client then ends by itself.
// false when no running mapper has a client with that id.
bool cancel_mapper_client(int32_t id);

}  // namespace tarvex
