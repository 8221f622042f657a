// The registry of running mappers: their start and stop, the mapper thread,
// and the walks the control connection makes over their clients.
#include "daemon/mapper/registry.h"

#include <arpa/inet.h>

#include <mutex>
#include <system_error>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_record.h"
#include "daemon/session/rules.h"
#include "daemon/session/sockets.h"

namespace tarvex {

namespace {

// Shown where the log names the registry's mutex by its handle.
constexpr int kMapperListMutexHandle = 3;

struct Registry {
  std::recursive_mutex mutex;                         // mapper_list_mutex
  std::list<std::shared_ptr<RunningMapper>> running;  // newest first; guarded by mutex
  // Every mapper thread started and not yet waited for, registered or not:
  // one that ended by itself, or never got its socket, is collected by the
  // next clearmaplist. Guarded by mutex.
  std::list<platform::ThreadHandle> started;
  // Set by clearmaplist: a mapper thread that comes to register only now
  // (started just before the stop) ends at once. Guarded by mutex.
  bool stopping = false;
};

// Never destroyed: the clean-up may run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool lock_registry(std::unique_lock<std::recursive_mutex>* lock, const char* failure) {
  try {
    *lock = std::unique_lock(registry().mutex);
    return true;
  } catch (const std::system_error& e) {
    log_message(kLogProcess, nullptr, failure, e.code().value());
    return false;
  }
}

const char* dotted(const sockaddr_in& a, char* text) {
  return platform::ipv4_text(a.sin_addr.s_addr, text);
}

int open_mapper_socket(const MapperEntry& entry) {
  // Port 0 would listen where nobody can find the mapper.
  if (entry.bind_addr.sin_port == 0) return -1;
  const uint32_t addr = entry.bind_addr.sin_addr.s_addr;
  const uint16_t port = entry.bind_addr.sin_port;
  return entry.is_tcp ? open_listening_socket(addr, port) : open_udp_socket(addr, port);
}

void mapper_thread(std::shared_ptr<const MapperEntry> entry) {
  char text[16];
  int fd = open_mapper_socket(*entry);
  if (fd < 0) {
    log_message(kLogMapper, nullptr, "Can't open mapped socket at %s:%d\n",
                dotted(entry->bind_addr, text), platform::port_of(entry->bind_addr));
    return;
  }
  auto socket = std::make_shared<SocketGuard>(fd);
  const int32_t self = platform::current_thread_id();
  std::shared_ptr<RunningMapper> mapper = addmaplist(socket, self, entry);
  if (!mapper) {
    log_message(kLogProcess, nullptr, "Can't register mapper thread.\n");
    return;  // the socket closes with its last holder
  }
  socket.reset();
  log_message(9, nullptr, "Mapper %s thread %d:%d\n", entry->is_tcp ? "tcp" : "udp", self, fd);
  if (entry->is_tcp) {
    mapper_accept_loop(mapper);
  } else {
    udp_mapper_loop(mapper);
  }
  delmaplist(mapper);
}

}  // namespace

int mapper_admits(const MapperEntry& entry, uint32_t addr_net) {
  return match_address_lists(addr_net, entry.ip_ranges, entry.ip_names);
}

std::shared_ptr<RunningMapper> addmaplist(std::shared_ptr<SocketGuard> socket, int32_t thread_id,
                                          std::shared_ptr<const MapperEntry> entry) {
  auto mapper = std::make_shared<RunningMapper>();
  mapper->socket = std::move(socket);
  mapper->thread_id = thread_id;
  mapper->entry = std::move(entry);
  log_message(9, nullptr, "Requesting in addmaplist %d\n", kMapperListMutexHandle);
  std::unique_lock<std::recursive_mutex> lock;
  if (!lock_registry(&lock, "DosRequestMutexSem in addmaplist failed with %d\n")) return nullptr;
  if (registry().stopping) return nullptr;
  registry().running.push_front(mapper);
  lock.unlock();
  log_message(9, nullptr, "Released in addmaplist %d\n", kMapperListMutexHandle);
  return mapper;
}

int delmaplist(const std::shared_ptr<RunningMapper>& mapper) {
  log_message(9, nullptr, "Requesing in delmaplist %d\n", kMapperListMutexHandle);
  {
    std::unique_lock<std::recursive_mutex> lock;
    if (!lock_registry(&lock, "DosRequestMutexSem in delmaplist failed with %d\n")) return 1;
    registry().running.remove(mapper);
  }
  log_message(9, nullptr, "Released in delmaplist %d\n", kMapperListMutexHandle);
  std::list<std::shared_ptr<UdpClient>> dropped;
  {
    // Every client's sockets are cancelled, so that its thread ends by
    // itself; each client thread holds the mapper, whose lists outlive it.
    std::lock_guard lock(mapper->clients.mutex);
    client_list_clear(mapper->clients);
    dropped.swap(mapper->udp_clients);
  }
  // A UDP client's socket stays open while one of its clients may still
  // send an answer on it.
  mapper->socket.reset();
  return 0;
}

int start_mappers() {
  std::shared_ptr<const Generation> gen = current_generation();
  std::lock_guard lock(registry().mutex);
  registry().stopping = false;
  for (const MapperEntry& entry : gen->mappers) {
    char text[16];
    const char* addr = dotted(entry.bind_addr, text);
    const unsigned port = platform::port_of(entry.bind_addr);
    log_message(2, nullptr, "starting mapper thread for %s:%d\n", addr, port);
    platform::ThreadHandle handle;
    std::shared_ptr<const MapperEntry> pinned = pin(gen, &entry);
    if (platform::start_thread([pinned] { mapper_thread(pinned); }, true, &handle) != 0) {
      log_message(kLogProcess, nullptr, "Cant start mapper thread for %s:%d\n", addr, port);
      return 1;
    }
    registry().started.push_back(handle);
  }
  return 0;
}

int clearmaplist() {
  Registry& reg = registry();
  std::list<platform::ThreadHandle> rest;
  for (;;) {
    log_message(9, nullptr, "Requesing in clearmaplist %d\n", kMapperListMutexHandle);
    std::unique_lock<std::recursive_mutex> lock;
    if (!lock_registry(&lock, "DosRequestMutexSem in clearmaplist failed with %d\n")) return 1;
    reg.stopping = true;
    if (reg.running.empty()) {
      rest.swap(reg.started);
      lock.unlock();
      log_message(9, nullptr, "Released in clearmaplist %d\n", kMapperListMutexHandle);
      break;
    }
    std::shared_ptr<RunningMapper> head = reg.running.front();
    log_message(2, nullptr, "Shutdowning thread %d with sock %d\n", head->thread_id,
                head->socket->get());
    // Cancelled while the mapper is listed: it gives its socket up only
    // after it has left the registry, so the number is still its own.
    platform::so_cancel(head->socket->get());
    {
      std::lock_guard clients(head->clients.mutex);
      if (head->pending) cancel_client(ClientListEntry{-1, head->pending});
    }
    platform::ThreadHandle thread;
    for (auto it = reg.started.begin(); it != reg.started.end(); ++it) {
      if (it->id == head->thread_id) {
        thread = *it;
        reg.started.erase(it);
        break;
      }
    }
    lock.unlock();
    log_message(9, nullptr, "Released in clearmaplist %d\n", kMapperListMutexHandle);
    int rc = thread.id >= 0 ? platform::join_thread(thread) : 0;
    log_message(2, nullptr, "Shutdown completed. rc %d\n", rc);
  }
  // Mappers that ended by themselves, or are ending without having
  // registered: they need no cancel, only collecting.
  for (const platform::ThreadHandle& t : rest) platform::join_thread(t);
  return 0;
}

void for_each_mapper_client(const std::function<void(const MapperClientView&)>& visit) {
  std::lock_guard lock(registry().mutex);
  for (const std::shared_ptr<RunningMapper>& m : registry().running) {
    std::lock_guard clients(m->clients.mutex);
    for (const ClientListEntry& e : m->clients.entries) {
      MapperClientView view;
      view.id = e.thread_id;
      view.tcp = m->entry->is_tcp != 0;
      std::lock_guard state(e.record->state_mutex);
      view.client_addr = e.record->client_addr;
      if (e.record->mapper_dest_addr) view.mapper_dest_addr = *e.record->mapper_dest_addr;
      visit(view);
    }
  }
}

bool cancel_mapper_client(int32_t id) {
  std::lock_guard lock(registry().mutex);
  for (const std::shared_ptr<RunningMapper>& m : registry().running) {
    std::lock_guard clients(m->clients.mutex);
    for (const ClientListEntry& e : m->clients.entries) {
      if (e.thread_id == id) {
        cancel_client(e);
        return true;
      }
    }
  }
  return false;
}

}  // namespace tarvex
