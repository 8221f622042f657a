// Port mappers as the process frame and the control connection see them.
//
// Made in registry.cc.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/generation.h"

namespace tarvex {

// A mapper whose socket could not be opened when it was started: its thread
// tries again every second until it opens or the mapper is stopped.
struct UnboundMapper {
  platform::Endpoint bind_addr{};
  std::string reason;  // the socket error's text
};

// Starts one thread per mapper of the running generation; 0, or 1 when a
// thread could not be started. Each mapper's socket is opened before this
// returns, or listed in *unbound.
int start_mappers(std::vector<UnboundMapper>* unbound = nullptr);
// Stops every running mapper and waits for its thread; 0 or 1.
int clearmaplist();
// A re-read's stop and start of the mappers; before holds the running values
// of the Global settings that the load replaced. With keepmappers, a mapper
// whose section reads the same, in a configuration whose timeout and
// maxusers are the same, keeps running, with its socket and its clients;
// every other one is stopped, and the new ones are started. 0 or 1 (a
// thread could not be started).
int restart_mappers(const RunningGlobals& before);

// One mapper client as the control connection lists it.
struct MapperClientView {
  int32_t id = -1;  // the client's thread id
  bool tcp = true;  // TcpMap or UdpMap
  platform::Endpoint client_addr{};
  // The destination connected to; none while a TCP client is still
  // authenticating or connecting.
  std::optional<platform::Endpoint> mapper_dest_addr;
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
