// The record with the built-in handler, and its sockets: set, closed and
// cancelled under one lock.
#include "daemon/session/client_record.h"

#include <cassert>

#include "daemon/config/model.h"
#include "daemon/platform/net.h"

namespace tarvex {

ClientRecord::ClientRecord() { state.handler = builtin_handler; }

void ClientRecord::set_socket(RecordSocket& slot, int fd) {
  assert(&slot == &client_socket || &slot == &remote_socket || &slot == &udp_socket ||
         &slot == &peer_udp_socket);
  platform::MutexLock lock(socket_mutex_);
  int old = slot.fd_.exchange(fd, std::memory_order_acq_rel);
  // Closed under the lock: a cancel waiting for it then finds the new number
  // (or none), never this one after the system has handed it out again.
  if (old >= 0 && old != fd) platform::sock_close(old);
  if (cancelled_ && fd >= 0) platform::so_cancel(fd);
}

void ClientRecord::forget_socket(RecordSocket& slot) {
  platform::MutexLock lock(socket_mutex_);
  slot.fd_.store(-1, std::memory_order_release);
}

void ClientRecord::cancel_sockets() {
  // A UDP mapper client's client socket is the mapper's own: cancelling it
  // would stop the mapper and every other client with it.
  const bool shared = mapper_entry && !mapper_entry->is_tcp;
  platform::MutexLock lock(socket_mutex_);
  cancelled_ = true;
  for (const RecordSocket* s : {&client_socket, &remote_socket, &udp_socket, &peer_udp_socket}) {
    if (shared && s == &client_socket) continue;
    int fd = s->load();
    if (fd >= 0) platform::so_cancel(fd);
  }
}

bool ClientRecord::sockets_cancelled() const {
  platform::MutexLock lock(socket_mutex_);
  return cancelled_;
}

}  // namespace tarvex
