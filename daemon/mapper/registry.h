// The registry of running mappers and what the mapper threads share.
#pragma once

#include <list>
#include <memory>

#include "daemon/config/model.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/socket_guard.h"

namespace tarvex {

struct UdpClient;

// One running mapper: made by its thread once its socket is open, removed by
// that thread when its loop ends.
struct RunningMapper {
  ClientList clients;  // clients.mutex is the mapper's clients_mutex
  std::shared_ptr<const MapperEntry> entry;
  // The listening TCP socket or the UDP socket. A UDP mapper's clients send
  // their answers on it too and hold it, so it stays open until the last of
  // them has ended.
  std::shared_ptr<SocketGuard> socket;
  int32_t thread_id = -1;
  // The UDP clients, each listed in clients as well: both lists change
  // together.
  std::list<std::shared_ptr<UdpClient>> udp_clients GUARDED_BY(clients.mutex);
  // A UDP client being made (its association with a next server may wait on
  // the network); a stop cancels its sockets too.
  ClientRecord* pending GUARDED_BY(clients.mutex) = nullptr;
};

// Registers a mapper (newest first); null when the mappers are being
// stopped, in which case the caller closes its socket and ends.
std::shared_ptr<RunningMapper> addmaplist(std::shared_ptr<SocketGuard> socket, int32_t thread_id,
                                          std::shared_ptr<const MapperEntry> entry);
// Unlinks the mapper, cancels its clients and gives up its socket; 0.
int delmaplist(const std::shared_ptr<RunningMapper>& mapper);

// The address-set test for a client of the entry; 0 when admitted.
int mapper_admits(const MapperEntry& entry, uint32_t addr_net);

// The loop of each kind, run by the mapper thread until its socket fails or
// is cancelled.
void mapper_accept_loop(const std::shared_ptr<RunningMapper>& mapper);
void udp_mapper_loop(const std::shared_ptr<RunningMapper>& mapper);

}  // namespace tarvex
