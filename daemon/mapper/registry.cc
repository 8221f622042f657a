// The registry of running mappers: their start and stop, the mapper thread,
// and the walks the control connection makes over their clients.
#include "daemon/mapper/registry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "daemon/access/host_match.h"
#include "daemon/config/generation.h"
#include "daemon/config/mapper_compare.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/mapper/mapper.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

// Shown where the log names the registry's mutex by its handle.
constexpr int kMapperListMutexHandle = 3;
// Longest wait of a stopped UDP mapper for its clients to give up its socket.
constexpr auto kSocketReleaseWait = std::chrono::seconds(2);
// Pause between two tries to open a mapper's socket, as the SOCKS listener's.
constexpr auto kBindRetry = std::chrono::seconds(1);

using Lock = platform::MutexLock<platform::RecursiveMutex>;

struct Registry {
  platform::RecursiveMutex mutex;                                       // mapper_list_mutex
  std::list<std::shared_ptr<RunningMapper>> running GUARDED_BY(mutex);  // newest first
  // Every mapper thread started and not yet waited for: one that ended by
  // itself is collected by the next stop.
  std::list<platform::ThreadHandle> started GUARDED_BY(mutex);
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

const char* dotted(const platform::Endpoint& a, char* text) { return platform::host_text(a, text); }

// quiet: for the tries again, which only the success logs.
int open_mapper_socket(const platform::Endpoint& at, bool tcp, bool quiet) {
  if (tcp) return quiet ? try_listening_socket(at) : open_listening_socket(at);
  return quiet ? try_udp_socket(at) : open_udp_socket(at);
}

// Tries every second to open the socket of a mapper whose port was taken,
// until it opens (true) or the mapper is stopped (false).
bool open_when_free(RunningMapper& mapper) {
  const std::shared_ptr<const MapperEntry> entry = mapper.entry();
  const platform::Endpoint at = entry->bind_addr;
  const bool tcp = entry->is_tcp;
  platform::UniqueLock lock(mapper.stop_mutex);
  for (;;) {
    if (lock.wait_for(mapper.stop_cv, kBindRetry,
                      [&mapper]() REQUIRES(mapper.stop_mutex) { return mapper.stop_requested; }))
      return false;
    const int fd = open_mapper_socket(at, tcp, true);
    if (fd >= 0) {
      mapper.socket = std::make_shared<SocketGuard>(fd);
      char text[platform::kEndpointTextSize];
      log_message(kLogAlways, nullptr, "Mapper at %s:%d has opened its socket\n", dotted(at, text),
                  platform::port_of(at));
      return true;
    }
  }
}

void mapper_thread(const std::shared_ptr<RunningMapper>& mapper) {
  if (!mapper->socket && !open_when_free(*mapper)) {
    delmaplist(mapper);
    return;
  }
  const bool tcp = mapper->entry()->is_tcp;
  log_message(kLogTrace, nullptr, "Mapper %s thread %d:%d\n", tcp ? "tcp" : "udp",
              mapper->thread_id, mapper->socket->get());
  if (tcp) {
    mapper_accept_loop(mapper);
  } else {
    udp_mapper_loop(mapper);
  }
  delmaplist(mapper);
}

// Asks a mapper to stop: its socket is cancelled (or its wait for the port
// ends), and so is a UDP client being made.
void request_stop(RunningMapper& mapper) {
  {
    platform::MutexLock lock(mapper.stop_mutex);
    mapper.stop_requested = true;
    // Cancelled while the mapper is listed: it gives its socket up only
    // after it has left the registry, so the number is still its own.
    if (mapper.socket) platform::so_cancel(mapper.socket->get());
    mapper.stop_cv.notify_all();
  }
  platform::MutexLock clients(mapper.clients.mutex);
  if (mapper.pending) mapper.pending->cancel_sockets();
}

int socket_number(RunningMapper& mapper) {
  platform::MutexLock lock(mapper.stop_mutex);
  return mapper.socket ? mapper.socket->get() : -1;
}

// Starts the mappers of gen that are not in skip, in list order; 0 or 1.
int start_entries(const std::shared_ptr<const Generation>& gen,
                  const std::vector<const MapperEntry*>& skip,
                  std::vector<UnboundMapper>* unbound) {
  Lock lock(registry().mutex);
  for (const MapperEntry& entry : gen->mappers) {
    if (std::find(skip.begin(), skip.end(), &entry) != skip.end()) continue;
    char text[platform::kEndpointTextSize];
    const char* addr = dotted(entry.bind_addr, text);
    const unsigned port = platform::port_of(entry.bind_addr);
    log_message(kLogEvent, nullptr, "starting mapper thread for %s:%d\n", addr, port);
    // Port 0 would listen where nobody can find the mapper.
    const int fd = port == 0 ? -1 : open_mapper_socket(entry.bind_addr, entry.is_tcp, false);
    if (fd < 0) {
      const std::string reason = last_socket_error_text();
      log_message(kLogMapper, nullptr, "Can't open mapped socket at %s:%d\n", addr, port);
      if (port == 0) continue;
      log_message(kLogMapper, nullptr, "Mapper at %s:%d tries again every second\n", addr, port);
      if (unbound) unbound->push_back({entry.bind_addr, reason});
    }
    auto socket = fd >= 0 ? std::make_shared<SocketGuard>(fd) : nullptr;
    const int32_t id = platform::next_thread_id();
    std::shared_ptr<RunningMapper> mapper = addmaplist(std::move(socket), id, pin(gen, &entry));
    if (!mapper) {
      log_message(kLogProcess, nullptr, "Can't register mapper thread.\n");
      continue;  // the socket closes with its last holder
    }
    platform::ThreadHandle handle;
    if (platform::start_thread([mapper] { mapper_thread(mapper); }, true, &handle, id) != 0) {
      log_message(kLogProcess, nullptr, "Cant start mapper thread for %s:%d\n", addr, port);
      registry().running.remove(mapper);
      return 1;
    }
    registry().started.push_back(handle);
  }
  return 0;
}

// The mapper one pass of a stop has cancelled.
struct Stopped {
  bool none = true;  // no mapper left to stop
  int32_t id = -1;   // its thread id and socket, for the log
  int sock = -1;
  platform::ThreadHandle thread;  // to wait for; id -1 when already collected
};

using Kept = std::vector<std::shared_ptr<RunningMapper>>;

// One pass of a stop: cancels the newest mapper not kept and hands back its
// thread to wait for, or, when none is left, the threads of mappers that
// ended by themselves. false when the registry's mutex could not be taken.
bool stop_newest(const Kept& kept, Stopped* stopped, std::list<platform::ThreadHandle>* rest) {
  if (!lock_registry("DosRequestMutexSem in clearmaplist failed with %d\n")) return false;
  Lock lock(registry().mutex, platform::AdoptLock{});
  auto& running = registry().running;
  auto head = std::find_if(running.begin(), running.end(), [&kept](const auto& m) {
    return std::find(kept.begin(), kept.end(), m) == kept.end();
  });
  stopped->none = head == running.end();
  auto& started = registry().started;
  if (stopped->none) {
    for (auto it = started.begin(); it != started.end();) {
      const bool runs = std::any_of(running.begin(), running.end(),
                                    [&](const auto& m) { return m->thread_id == it->id; });
      if (runs) {
        ++it;
      } else {
        rest->push_back(*it);
        it = started.erase(it);
      }
    }
    return true;
  }
  RunningMapper& mapper = **head;
  stopped->id = mapper.thread_id;
  stopped->sock = socket_number(mapper);
  request_stop(mapper);
  for (auto it = started.begin(); it != started.end(); ++it) {
    if (it->id == mapper.thread_id) {
      stopped->thread = *it;
      started.erase(it);
      break;
    }
  }
  return true;
}

// Stops every running mapper but the kept ones, newest first, each waited
// for; 0, or 1 when the registry's mutex could not be taken.
int stop_mappers(const Kept& kept) {
  std::list<platform::ThreadHandle> rest;
  for (;;) {
    log_message(kLogTrace, nullptr, "Requesing in clearmaplist %d\n", kMapperListMutexHandle);
    Stopped stopped;
    if (!stop_newest(kept, &stopped, &rest)) return 1;
    log_message(kLogTrace, nullptr, "Released in clearmaplist %d\n", kMapperListMutexHandle);
    if (stopped.none) break;
    log_message(kLogEvent, nullptr, "Shutdowning thread %d with sock %d\n", stopped.id,
                stopped.sock);
    int rc = stopped.thread.id >= 0 ? platform::join_thread(stopped.thread) : 0;
    log_message(kLogEvent, nullptr, "Shutdown completed. rc %d\n", rc);
  }
  // Mappers that ended by themselves need no cancel, only collecting.
  for (const platform::ThreadHandle& t : rest) (void)platform::join_thread(t);
  return 0;
}

// The running mappers that a re-read to gen keeps, each with the entry of
// gen it serves from now on.
struct Keep {
  Kept mappers;
  std::vector<const MapperEntry*> entries;  // in the same order
};

Keep mappers_to_keep(const Generation& gen, const RunningGlobals& before) {
  Keep keep;
  const RunningGlobals& now = gen.globals;
  // The mappers read these three of the Global settings (ipv6: how their
  // lines were read, and which hosts they reach).
  if (!now.keepmappers || now.timeout != before.timeout || now.maxusers != before.maxusers ||
      now.ipv6 != before.ipv6)
    return keep;
  Lock lock(registry().mutex);
  for (const std::shared_ptr<RunningMapper>& m : registry().running) {
    const std::shared_ptr<const MapperEntry> serving = m->entry();
    for (const MapperEntry& e : gen.mappers) {
      const bool taken =
          std::find(keep.entries.begin(), keep.entries.end(), &e) != keep.entries.end();
      if (!taken && mapper_unchanged(*serving, e)) {
        keep.mappers.push_back(m);
        keep.entries.push_back(&e);
        break;
      }
    }
  }
  return keep;
}

// Round-robin state goes on where it was: the cursor of each group points to
// the host at the same place in the new group.
void carry_cursors(const MapperEntry& from, const MapperEntry& to) {
  auto group = to.dest_groups.begin();
  for (const DestGroup& old : from.dest_groups) {
    if (group == to.dest_groups.end()) return;
    const DestHost* cursor = old.cursor.load();
    auto host = group->dests.begin();
    for (const DestHost& h : old.dests) {
      if (host == group->dests.end()) break;
      if (&h == cursor) group->cursor.store(&*host);
      ++host;
    }
    ++group;
  }
}

}  // namespace

int mapper_admits(const MapperEntry& entry, const platform::Endpoint& addr) {
  return match_address_lists(addr, entry.ip_ranges, entry.ip_names);
}

std::shared_ptr<RunningMapper> addmaplist(std::shared_ptr<SocketGuard> socket, int32_t thread_id,
                                          std::shared_ptr<const MapperEntry> entry) {
  auto mapper = std::make_shared<RunningMapper>();
  mapper->socket = std::move(socket);
  mapper->thread_id = thread_id;
  mapper->set_entry(std::move(entry));
  log_message(kLogTrace, nullptr, "Requesting in addmaplist %d\n", kMapperListMutexHandle);
  if (!lock_registry("DosRequestMutexSem in addmaplist failed with %d\n")) return nullptr;
  {
    Lock lock(registry().mutex, platform::AdoptLock{});
    registry().running.push_front(mapper);
  }
  log_message(kLogTrace, nullptr, "Released in addmaplist %d\n", kMapperListMutexHandle);
  return mapper;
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
  std::weak_ptr<SocketGuard> socket;
  {
    platform::MutexLock lock(mapper->stop_mutex);
    socket = mapper->socket;
    mapper->socket.reset();
  }
  dropped.clear();
  const auto deadline = std::chrono::steady_clock::now() + kSocketReleaseWait;
  while (!socket.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

int start_mappers(std::vector<UnboundMapper>* unbound) {
  return start_entries(current_generation(), {}, unbound);
}

int clearmaplist() { return stop_mappers({}); }

int restart_mappers(const RunningGlobals& before) {
  std::shared_ptr<const Generation> gen = current_generation();
  Keep keep = mappers_to_keep(*gen, before);
  if (stop_mappers(keep.mappers) != 0) return 1;
  for (size_t i = 0; i < keep.mappers.size(); ++i) {
    RunningMapper& m = *keep.mappers[i];
    const MapperEntry& e = *keep.entries[i];
    carry_cursors(*m.entry(), e);
    m.set_entry(pin(gen, &e));
    char text[platform::kEndpointTextSize];
    log_message(kLogEvent, nullptr, "Keeping mapper thread %d for %s:%d\n", m.thread_id,
                dotted(e.bind_addr, text), platform::port_of(e.bind_addr));
  }
  return start_entries(gen, keep.entries, nullptr);
}

void for_each_mapper_client(const std::function<void(const MapperClientView&)>& visit) {
  Lock lock(registry().mutex);
  for (const std::shared_ptr<RunningMapper>& m : registry().running) {
    const bool tcp = m->entry()->is_tcp;
    Lock clients(m->clients.mutex);
    for (const ClientListEntry& e : m->clients.entries) {
      MapperClientView view;
      view.id = e.thread_id;
      view.tcp = tcp;
      {
        platform::MutexLock state(e.record->state_mutex);
        view.client_addr = e.record->client_addr;
        if (e.record->state.mapper_dest_addr)
          view.mapper_dest_addr = *e.record->state.mapper_dest_addr;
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
