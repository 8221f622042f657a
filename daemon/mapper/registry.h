// The registry of running mappers and what the mapper threads share.
//
// Made in registry.cc, but for the two mapper loops: tcp_mapper.cc and
// udp_mapper.cc.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>

#include "daemon/config/model.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/socket_guard.h"

namespace tarvex {

struct UdpClient;

// One running mapper: registered when its thread is started, removed by that
// thread when its loop ends.
struct RunningMapper {
  ClientList clients;  // clients.mutex is the mapper's clients_mutex
  // The listening TCP socket or the UDP socket; none while the mapper waits
  // for its port to come free. A UDP mapper's clients send their answers on
  // it too and hold it, so it stays open until the last of them has ended.
  // Set and given up by the mapper's thread alone, under stop_mutex, which
  // other threads hold to read it.
  std::shared_ptr<SocketGuard> socket;
  int32_t thread_id = -1;
  // The UDP clients, each listed in clients as well: both lists change
  // together.
  std::list<std::shared_ptr<UdpClient>> udp_clients GUARDED_BY(clients.mutex);
  // A UDP client being made (its association with a next server may wait on
  // the network); a stop cancels its sockets too.
  ClientRecord* pending GUARDED_BY(clients.mutex) = nullptr;

  platform::Mutex stop_mutex;
  std::condition_variable stop_cv;  // wakes a mapper waiting for its port
  bool stop_requested GUARDED_BY(stop_mutex) = false;

  // The entry served. Read it afresh for each client: a re-read that keeps
  // the mapper hands it the same section of the new configuration, and the
  // old one lives only as long as the clients that still use it.
  std::shared_ptr<const MapperEntry> entry() const EXCLUDES(entry_mutex_) {
    platform::MutexLock lock(entry_mutex_);
    return entry_;
  }
  void set_entry(std::shared_ptr<const MapperEntry> e) EXCLUDES(entry_mutex_) {
    platform::MutexLock lock(entry_mutex_);
    entry_ = std::move(e);
  }

 private:
  mutable platform::Mutex entry_mutex_;
  std::shared_ptr<const MapperEntry> entry_ GUARDED_BY(entry_mutex_);
};

// Registers a mapper (newest first), with its socket or none yet; null when
// the registry's mutex cannot be taken.
std::shared_ptr<RunningMapper> addmaplist(std::shared_ptr<SocketGuard> socket, int32_t thread_id,
                                          std::shared_ptr<const MapperEntry> entry);
// Unlinks the mapper, cancels its clients and gives up its socket; 0.
int delmaplist(const std::shared_ptr<RunningMapper>& mapper);

// The address-set test for a client of the entry; 0 when admitted.
int mapper_admits(const MapperEntry& entry, const platform::Endpoint& addr);

// The loop of each kind, run by the mapper thread until its socket fails or
// is cancelled.
void mapper_accept_loop(const std::shared_ptr<RunningMapper>& mapper);
void udp_mapper_loop(const std::shared_ptr<RunningMapper>& mapper);

}  // namespace tarvex
