// The registry of running mappers: their start and stop, the mapper thread,
// and the walks the control connection makes over their clients.
#include "daemon/mapper/registry.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_record.h"
#include "daemon/session/rules.h"
#include "daemon/session/sockets.h"

namespace tarvex {

namespace {

// Shown where the log names the registry's mutex by its handle.
constexpr int kMapperListMutexHandle = 3;
// Longest wait of a stopped UDP mapper for its clients to give up its socket.
constexpr auto kSocketReleaseWait = std::chrono::seconds(2);

using Lock = platform::MutexLock<platform::RecursiveMutex>;

struct Registry {
  platform::RecursiveMutex mutex;                                       // mapper_list_mutex
  std::list<std::shared_ptr<RunningMapper>> running GUARDED_BY(mutex);  // newest first
  // Every mapper thread started and not yet waited for, registered or not:
  // one that ended by itself, or never got its socket, is collected by the
  // next clearmaplist.
  std::list<platform::ThreadHandle> started GUARDED_BY(mutex);
  // Set by clearmaplist: a mapper thread that comes to register only now
  // (started just before the stop) ends at once.
  bool stopping GUARDED_BY(mutex) = false;
};

// Never destroyed: the clean-up may run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Takes the registry's mutex; logs the failure with its code when it cannot.
bool lock_registry(const char* failure) TRY_ACQUIRE(true, registry().mutex) {
  try {
    registry().mutex.lock();
    return true;
  } catch (const std::system_error& e) {
    log_message(kLogProcess, nullptr, failure, e.code().value());
    return false;
  }
}

// The mapper threads that have not yet made their first try to bind.
platform::Mutex g_first_bind_mutex;
std::condition_variable g_first_binds_done;
int g_first_binds_pending GUARDED_BY(g_first_bind_mutex) = 0;

void first_bind_tried() {
  platform::MutexLock lock(g_first_bind_mutex);
  if (g_first_binds_pending > 0 && --g_first_binds_pending == 0) g_first_binds_done.notify_all();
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
  // Bound or not, the mapper no longer holds back the daemon's readiness
  // (one that goes on trying to bind does so after this point).
  first_bind_tried();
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
  log_message(kLogTrace, nullptr, "Mapper %s thread %d:%d\n", entry->is_tcp ? "tcp" : "udp", self,
              fd);
  if (entry->is_tcp) {
    mapper_accept_loop(mapper);
  } else {
    udp_mapper_loop(mapper);
  }
  delmaplist(mapper);
}

}  // namespace

bool wait_for_first_binds(int timeout_ms) {
  platform::UniqueLock lock(g_first_bind_mutex);
  return lock.wait_for(g_first_binds_done, std::chrono::milliseconds(timeout_ms),
                       []() REQUIRES(g_first_bind_mutex) { return g_first_binds_pending == 0; });
}

int mapper_admits(const MapperEntry& entry, uint32_t addr_net) {
  return match_address_lists(addr_net, entry.ip_ranges, entry.ip_names);
}

std::shared_ptr<RunningMapper> addmaplist(std::shared_ptr<SocketGuard> socket, int32_t thread_id,
                                          std::shared_ptr<const MapperEntry> entry) {
  auto mapper = std::make_shared<RunningMapper>();
  mapper->socket = std::move(socket);
  mapper->thread_id = thread_id;
  mapper->entry = std::move(entry);
  log_message(kLogTrace, nullptr, "Requesting in addmaplist %d\n", kMapperListMutexHandle);
  if (!lock_registry("DosRequestMutexSem in addmaplist failed with %d\n")) return nullptr;
  bool refused = false;
  {
    Lock lock(registry().mutex, platform::AdoptLock{});
    refused = registry().stopping;
    if (!refused) registry().running.push_front(mapper);
  }
  log_message(kLogTrace, nullptr, "Released in addmaplist %d\n", kMapperListMutexHandle);
  return refused ? nullptr : mapper;
}

int delmaplist(const std::shared_ptr<RunningMapper>& mapper) {
  log_message(kLogTrace, nullptr, "Requesing in delmaplist %d\n", kMapperListMutexHandle);
  if (!lock_registry("DosRequestMutexSem in delmaplist failed with %d\n")) return 1;
  {
    Lock lock(registry().mutex, platform::AdoptLock{});
    registry().running.remove(mapper);
  }
  log_message(kLogTrace, nullptr, "Released in delmaplist %d\n", kMapperListMutexHandle);
  std::list<std::shared_ptr<UdpClient>> dropped;
  {
    // Every client's sockets are cancelled, so that its thread ends by
    // itself; each client thread holds the mapper, whose lists outlive it.
    Lock lock(mapper->clients.mutex);
    client_list_clear(mapper->clients);
    dropped.swap(mapper->udp_clients);
  }
  // A UDP mapper's socket stays open while one of its clients may still
  // send an answer on it. The cancelled clients end at once; the mapper
  // waits for them (bounded), so that a re-read finds the port free again.
  std::weak_ptr<SocketGuard> socket = mapper->socket;
  mapper->socket.reset();
  dropped.clear();
  const auto deadline = std::chrono::steady_clock::now() + kSocketReleaseWait;
  while (!socket.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

int start_mappers() {
  std::shared_ptr<const Generation> gen = current_generation();
  Lock lock(registry().mutex);
  registry().stopping = false;
  for (const MapperEntry& entry : gen->mappers) {
    char text[16];
    const char* addr = dotted(entry.bind_addr, text);
    const unsigned port = platform::port_of(entry.bind_addr);
    log_message(kLogEvent, nullptr, "starting mapper thread for %s:%d\n", addr, port);
    platform::ThreadHandle handle;
    std::shared_ptr<const MapperEntry> pinned = pin(gen, &entry);
    {
      platform::MutexLock first(g_first_bind_mutex);
      ++g_first_binds_pending;
    }
    if (platform::start_thread([pinned] { mapper_thread(pinned); }, true, &handle) != 0) {
      first_bind_tried();
      log_message(kLogProcess, nullptr, "Cant start mapper thread for %s:%d\n", addr, port);
      return 1;
    }
    registry().started.push_back(handle);
  }
  return 0;
}

namespace {

// The mapper one pass of clearmaplist has cancelled.
struct Stopped {
  bool none = true;  // the registry was empty
  int32_t id = -1;   // its thread id and socket, for the log
  int sock = -1;
  platform::ThreadHandle thread;  // to wait for; id -1 when already collected
};

// One pass of clearmaplist: cancels the newest mapper and hands back its
// thread to wait for, or, when none is left, the threads still to collect.
// false when the registry's mutex could not be taken.
bool stop_newest(Stopped* stopped, std::list<platform::ThreadHandle>* rest) {
  if (!lock_registry("DosRequestMutexSem in clearmaplist failed with %d\n")) return false;
  Lock lock(registry().mutex, platform::AdoptLock{});
  registry().stopping = true;
  stopped->none = registry().running.empty();
  if (stopped->none) {
    rest->swap(registry().started);
    return true;
  }
  const std::shared_ptr<RunningMapper>& head = registry().running.front();
  stopped->id = head->thread_id;
  stopped->sock = head->socket->get();
  // Cancelled while the mapper is listed: it gives its socket up only
  // after it has left the registry, so the number is still its own.
  platform::so_cancel(stopped->sock);
  {
    Lock clients(head->clients.mutex);
    if (head->pending) head->pending->cancel_sockets();
  }
  for (auto it = registry().started.begin(); it != registry().started.end(); ++it) {
    if (it->id == head->thread_id) {
      stopped->thread = *it;
      registry().started.erase(it);
      break;
    }
  }
  return true;
}

}  // namespace

int clearmaplist() {
  std::list<platform::ThreadHandle> rest;
  for (;;) {
    log_message(kLogTrace, nullptr, "Requesing in clearmaplist %d\n", kMapperListMutexHandle);
    Stopped stopped;
    if (!stop_newest(&stopped, &rest)) return 1;
    log_message(kLogTrace, nullptr, "Released in clearmaplist %d\n", kMapperListMutexHandle);
    if (stopped.none) break;
    log_message(kLogEvent, nullptr, "Shutdowning thread %d with sock %d\n", stopped.id,
                stopped.sock);
    int rc = stopped.thread.id >= 0 ? platform::join_thread(stopped.thread) : 0;
    log_message(kLogEvent, nullptr, "Shutdown completed. rc %d\n", rc);
  }
  // Mappers that ended by themselves, or are ending without having
  // registered: they need no cancel, only collecting.
  for (const platform::ThreadHandle& t : rest) (void)platform::join_thread(t);
  return 0;
}

void for_each_mapper_client(const std::function<void(const MapperClientView&)>& visit) {
  Lock lock(registry().mutex);
  for (const std::shared_ptr<RunningMapper>& m : registry().running) {
    Lock clients(m->clients.mutex);
    for (const ClientListEntry& e : m->clients.entries) {
      MapperClientView view;
      view.id = e.thread_id;
      view.tcp = m->entry->is_tcp != 0;
      {
        platform::MutexLock state(e.record->state_mutex);
        view.client_addr = e.record->client_addr;
        if (e.record->mapper_dest_addr) view.mapper_dest_addr = *e.record->mapper_dest_addr;
      }
      visit(view);
    }
  }
}

bool cancel_mapper_client(int32_t id) {
  Lock lock(registry().mutex);
  for (const std::shared_ptr<RunningMapper>& m : registry().running) {
    if (cancel_client_with_id(m->clients, id)) return true;
  }
  return false;
}

}  // namespace tarvex
