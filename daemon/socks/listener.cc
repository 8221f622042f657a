// The SOCKS listener thread.
#include "daemon/socks/listener.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/listen/accepted_client.h"
#include "daemon/listen/acceptors.h"
#include "daemon/listen/proxy_intake.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/socket_guard.h"
#include "daemon/socks/client.h"

namespace tarvex {

namespace {

// Pause between two tries to bind an address that was taken.
constexpr auto kBindRetry = std::chrono::seconds(1);

// One listening socket and its thread: one per bind address.
struct Listener {
  platform::ThreadHandle thread;
  int socket = -1;
};

platform::Mutex g_listener_mutex;
std::vector<Listener> g_listeners GUARDED_BY(g_listener_mutex);
bool g_listener_stopping GUARDED_BY(g_listener_mutex) = false;
// Wakes a listener that waits to try its bind again.
std::condition_variable g_listener_stop_cv;

// The accepting threads refuse SOCKS clients one at a time, so that the
// three lines of one refusal stay together.
SharedRefusals g_refusals;

// A balancer's connection names its client first; false when it was
// refused. The generation is not held: a client may outlive it.
bool balancer_names_client(Acceptors& set, int fd, ClientRecord& record) {
  int32_t timeout_ms = 0;
  {
    const auto gen = current_generation();
    if (!from_balancer(record.client_addr, gen->globals.proxy_ranges)) return true;
    timeout_ms = gen->globals.timeout;
  }
  return take_proxied_client(set, g_refusals, kLogSocks, timeout_ms, fd, record);
}

// A connection, on the thread that accepted it.
void serve(Acceptors& set, int fd, const platform::Endpoint& from, bool no_spare) {
  g_refusals.summary_if_held();
  SocketGuard accepted(fd);  // closed should no record be made for it
  auto record = make_client_record();
  record->set_kind(kKindSocks);
  record->set_socket(record->client_socket, accepted.release());
  record->client_addr = from;
  if (!balancer_names_client(set, fd, *record)) {
    release_unregistered_client(std::move(record));
    return;
  }
  if (register_accepted_client(set, record, socks_client_list(), g_refusals, "client", no_spare))
    client_thread(std::move(record));
}

std::shared_ptr<Acceptors> make_acceptors(int listener) {
  return std::make_shared<Acceptors>(listener, "Accept() in socks thread: %s\n", serve);
}

using BindAddress = platform::Endpoint;

// The addresses the listeners bind, each with its port: bind's, then the
// further ones of its list.
std::vector<BindAddress> running_bind_addresses() {
  std::shared_ptr<const Generation> gen = current_generation();
  std::vector<BindAddress> out;
  if (gen->globals.bind_port == 0) return out;
  platform::Endpoint at = gen->globals.bind_address;
  at.set_port_net(htons(gen->globals.bind_port));
  out.push_back(at);
  out.insert(out.end(), gen->globals.bind_more.begin(), gen->globals.bind_more.end());
  return out;
}

// Tries to bind again every second, quietly, until it binds or the listener
// is stopped; the socket (made the listener socket), or -1 when stopped.
int bind_when_free(size_t index, BindAddress at) {
  platform::UniqueLock lock(g_listener_mutex);
  for (;;) {
    if (lock.wait_for(g_listener_stop_cv, kBindRetry,
                      []() REQUIRES(g_listener_mutex) { return g_listener_stopping; }))
      return -1;
    int fd = try_listening_socket(at);
    if (fd >= 0) {
      g_listeners[index].socket = fd;
      char dotted[platform::kEndpointTextSize];
      log_message(kLogAlways, nullptr, "Listening for SOCKS clients at %s:%d\n",
                  platform::host_text(at, dotted), at.port());
      return fd;
    }
  }
}

// The thread: takes over the socket opened for it, with its first accepting
// thread (or, when that failed at a re-read, binds it when the address comes
// free), and keeps the accepting threads until the socket is cancelled or
// fails; only then is it closed.
void socks_listener(size_t index, int listener, BindAddress at, std::shared_ptr<Acceptors> set) {
  if (listener < 0) {
    listener = bind_when_free(index, at);
    if (listener < 0) return;
    set = make_acceptors(listener);
    set->start();  // run() tries again when it failed
  }
  if (!set->run([] { return g_refusals.summary(); })) {
    // The accept that ended the listener was cancelled: by the daemon itself,
    // for a re-read or the end, which is no error.
    platform::set_sock_errno(platform::kSockEINTR);
    log_message(kLogNotable, nullptr, "Accept() in socks thread: %s\n", last_socket_error_text());
  }
  g_refusals.summary(true);
  platform::MutexLock lock(g_listener_mutex);
  platform::sock_close(listener);
  g_listeners[index].socket = -1;
}

}  // namespace

namespace {

// Opens the socket of the listener at index and starts its thread.
ListenerResult start_one(size_t index, BindAddress at, ListenerStart how)
    REQUIRES(g_listener_mutex) {
  int listener = open_listening_socket(at);
  if (listener < 0) {
    if (how == ListenerStart::kOnce) return ListenerResult::kNoSocket;
    char dotted[platform::kEndpointTextSize];
    log_message(kLogProcess, nullptr,
                "Can't listen for SOCKS clients at %s:%d yet; trying again every second\n",
                platform::host_text(at, dotted), at.port());
  }
  Listener& l = g_listeners[index];
  l.socket = listener;
  // The first accepting thread starts here, so that the listener accepts
  // once this returns; when it cannot, the listener's thread tries again.
  std::shared_ptr<Acceptors> set;
  bool accepting = false;
  if (listener >= 0) {
    set = make_acceptors(listener);
    accepting = set->start();
  }
  int rc = platform::start_thread(
      [index, listener, at, set] { socks_listener(index, listener, at, set); }, true, &l.thread);
  if (rc != 0) {
    // The caller logs its own message for the start or the restart. An
    // accepting thread leaves the socket before it is closed.
    if (accepting) {
      platform::so_cancel(listener);
      (void)set->run(nullptr);
    }
    if (listener >= 0) platform::sock_close(listener);
    l = Listener{};
    return ListenerResult::kNoThread;
  }
  return ListenerResult::kStarted;
}

}  // namespace

ListenerResult start_socks_listener(ListenerStart how, platform::Endpoint* failed) {
  const std::vector<BindAddress> binds = running_bind_addresses();
  ListenerResult result = ListenerResult::kStarted;
  {
    platform::MutexLock lock(g_listener_mutex);
    if (!g_listeners.empty()) return ListenerResult::kStarted;
    g_listener_stopping = false;
    // Sized once: the threads find their entries by index.
    g_listeners.resize(binds.size());
    for (size_t i = 0; i < binds.size() && result == ListenerResult::kStarted; ++i) {
      result = start_one(i, binds[i], how);
      if (result != ListenerResult::kStarted && failed) *failed = binds[i];
    }
  }
  // What started of a listener that could not start whole is taken down.
  // The failure's reason stays the thread's last socket error.
  if (result != ListenerResult::kStarted) {
    const int code = platform::sock_errno();
    stop_socks_listener(false);
    platform::set_sock_errno(code);
  }
  return result;
}

bool socks_listener_started() {
  platform::MutexLock lock(g_listener_mutex);
  return !g_listeners.empty();
}

void stop_socks_listener(bool say) {
  std::vector<platform::ThreadHandle> threads;
  bool was_listening = false;
  {
    platform::MutexLock lock(g_listener_mutex);
    if (g_listeners.empty()) return;
    g_listener_stopping = true;
    g_listener_stop_cv.notify_all();
    for (const Listener& l : g_listeners) {
      if (l.socket >= 0) {
        was_listening = true;
        platform::so_cancel(l.socket);
      }
      if (l.thread.id >= 0) threads.push_back(l.thread);
    }
  }
  // A listener that already ended (its socket failed) is only collected.
  for (const platform::ThreadHandle& t : threads) platform::join_thread(t);
  {
    platform::MutexLock lock(g_listener_mutex);
    g_listeners.clear();
    g_listener_stopping = false;
  }
  if (was_listening && say) log_message(kLogNotable, nullptr, "Main thread shutdowned");
}

}  // namespace tarvex
