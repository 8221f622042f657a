// The SOCKS listener thread.
#include "daemon/socks/listener.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/refusal_log.h"
#include "daemon/session/shortage.h"
#include "daemon/session/sockets.h"
#include "daemon/socks/client.h"

namespace tarvex {

namespace {

// Pause between two tries to bind an address that was taken.
constexpr auto kBindRetry = std::chrono::seconds(1);

platform::Mutex g_listener_mutex;
platform::ThreadHandle g_listener_thread GUARDED_BY(g_listener_mutex);
int g_listener_socket GUARDED_BY(g_listener_mutex) = -1;
bool g_listener_stopping GUARDED_BY(g_listener_mutex) = false;
// Wakes a listener that waits to try its bind again.
std::condition_variable g_listener_stop_cv;

// Only the listener thread refuses SOCKS clients.
RefusalLog g_refusals;

// Refused over maxusers: the same three lines for every client, unless a
// flood of them is being summed up.
void refuse(std::unique_ptr<ClientRecord> record, int32_t count_before) {
  if (g_refusals.refused(RefusalLog::Clock::now())) {
    char dotted[16];
    log_message(kLogEvent, record.get(), "Starting new client (%d of %d max) at %s:%d\n",
                count_before + 1, current_generation()->globals.maxusers,
                platform::ipv4_text(record->client_addr.sin_addr.s_addr, dotted),
                platform::port_of(record->client_addr));
    log_message(kLogProcess, record.get(), "Too many clients\n");
    log_message(kLogProcess, record.get(), "Can't register client, so close it\n");
  }
  release_unregistered_client(std::move(record));
}

// Registration and thread start as one step under the list mutex, so that
// the client can never try to leave the list before it was entered. A thread
// that cannot be started is reported once per episode of such failures;
// returns false for one.
bool register_and_start(std::unique_ptr<ClientRecord> record, Shortage& threads) {
  ClientList& list = socks_client_list();
  platform::MutexLock lock(list.mutex);
  ClientRecord* raw = record.get();
  // The start line of a client is written once its entry is made (nothing
  // else is logged in between), so that a refused one can go unlogged.
  int32_t count_before = registered_client_count();
  AddResult added = client_list_enter(raw, -1, list);
  if (added == AddResult::kFull) {
    refuse(std::move(record), count_before);
    return true;
  }
  char dotted[16];
  log_message(kLogEvent, raw, "Starting new client (%d of %d max) at %s:%d\n", count_before + 1,
              current_generation()->globals.maxusers,
              platform::ipv4_text(raw->client_addr.sin_addr.s_addr, dotted),
              platform::port_of(raw->client_addr));
  if (added != AddResult::kEntered) {
    log_message(kLogProcess, raw, "Can't register client, so close it\n");
    release_unregistered_client(std::move(record));
    return true;
  }
  int32_t id = platform::next_thread_id();
  auto box = std::make_shared<std::unique_ptr<ClientRecord>>(std::move(record));
  platform::ThreadHandle handle;
  // A fault in the client thread ends the process on this system; nothing to
  // install around it.
  int rc = platform::start_thread([box] { client_thread(std::move(*box)); }, false, &handle, id);
  if (rc != 0) {
    if (threads.failed()) log_message(kLogProcess, raw, "Failed to create thread\n");
    client_list_remove(raw, list);
    release_unregistered_client(std::move(*box));
    client_finished();  // it was entered, and the clean-up waits for every entered client
    return false;
  }
  client_list_set_thread(list, raw, id);
  if (int n = threads.ended()) {
    log_message(kLogEvent, raw, "Creating client threads again after %d failed\n", n);
  }
  return true;
}

// Waits until a connection is ready, or until the summary of held-back
// refusals is due and writes it. false when the wait failed (a cancel).
bool wait_for_connection(int listener) {
  for (;;) {
    int due = g_refusals.ms_until_summary(RefusalLog::Clock::now());
    if (due < 0) return true;
    bool ready = false;
    int rc = platform::wait_readable({&listener, 1}, due, {&ready, 1});
    if (rc != 0) return rc > 0;
    log_refusal_summary(g_refusals);
  }
}

void accept_loop(int listener) {
  // Accepts that fail for want of descriptors or memory, and client threads
  // that cannot be started: each reported once per episode, and waited out
  // a little longer each time.
  Shortage descriptors, threads;
  for (;;) {
    // A failed wait falls through to the accept, which tells why.
    wait_for_connection(listener);
    sockaddr_in peer{};
    int fd = platform::sock_accept(listener, &peer);
    log_refusal_summary(g_refusals);
    if (fd < 0) {
      bool report = true;
      const bool goes_on = accept_goes_on(listener, descriptors, &report);
      if (report) {
        log_message(kLogSocket, nullptr, "Accept() in socks thread: %s\n",
                    last_socket_error_text());
      }
      if (!goes_on) return;
      continue;
    }
    if (int n = descriptors.ended()) {
      log_message(kLogEvent, nullptr, "Accepting clients again after %d failed accepts\n", n);
    }
    auto record = make_client_record();
    record->kind = kKindSocks;
    record->set_socket(record->client_socket, fd);
    peer.sin_family = AF_INET;
    record->client_addr = peer;
    // Clients keep arriving while threads are short: each is closed, and the
    // others wait in the queue a little longer each time.
    if (!register_and_start(std::move(record), threads)) {
      std::this_thread::sleep_for(threads.pause());
    }
  }
}

struct BindAddress {
  uint32_t addr_net;
  uint16_t port_net;
};

BindAddress running_bind_address() {
  std::shared_ptr<const Generation> gen = current_generation();
  return {gen->globals.bind_address, htons(gen->globals.bind_port)};
}

// Tries to bind again every second, quietly, until it binds or the listener
// is stopped; the socket (made the listener socket), or -1 when stopped.
int bind_when_free(BindAddress at) {
  platform::UniqueLock lock(g_listener_mutex);
  for (;;) {
    if (lock.wait_for(g_listener_stop_cv, kBindRetry,
                      []() REQUIRES(g_listener_mutex) { return g_listener_stopping; }))
      return -1;
    int fd = try_listening_socket(at.addr_net, at.port_net);
    if (fd >= 0) {
      g_listener_socket = fd;
      char dotted[16];
      log_message(kLogAlways, nullptr, "Listening for SOCKS clients at %s:%d\n",
                  platform::ipv4_text(at.addr_net, dotted), ntohs(at.port_net));
      return fd;
    }
  }
}

// The thread: takes over the socket opened for it (or, when that failed at
// a re-read, binds it when the address comes free) and accepts.
void socks_listener(int listener, BindAddress at) {
  if (listener < 0) listener = bind_when_free(at);
  if (listener < 0) return;
  accept_loop(listener);
  log_refusal_summary(g_refusals, true);
  platform::MutexLock lock(g_listener_mutex);
  platform::sock_close(listener);
  g_listener_socket = -1;
}

}  // namespace

ListenerResult start_socks_listener(ListenerStart how) {
  platform::MutexLock lock(g_listener_mutex);
  if (g_listener_thread.id >= 0) return ListenerResult::kStarted;
  BindAddress at = running_bind_address();
  int listener = open_listening_socket(at.addr_net, at.port_net);
  if (listener < 0) {
    if (how == ListenerStart::kOnce) return ListenerResult::kNoSocket;
    char dotted[16];
    log_message(kLogProcess, nullptr,
                "Can't listen for SOCKS clients at %s:%d yet; trying again every second\n",
                platform::ipv4_text(at.addr_net, dotted), ntohs(at.port_net));
  }
  g_listener_stopping = false;
  g_listener_socket = listener;
  int rc = platform::start_thread([listener, at] { socks_listener(listener, at); }, true,
                                  &g_listener_thread);
  if (rc != 0) {
    // The caller logs its own message for the start or the restart.
    if (listener >= 0) platform::sock_close(listener);
    g_listener_socket = -1;
    g_listener_thread = platform::ThreadHandle{};
    return ListenerResult::kNoThread;
  }
  return ListenerResult::kStarted;
}

bool socks_listener_started() {
  platform::MutexLock lock(g_listener_mutex);
  return g_listener_thread.id >= 0;
}

void stop_socks_listener() {
  platform::ThreadHandle thread;
  bool was_listening = false;
  {
    platform::MutexLock lock(g_listener_mutex);
    if (g_listener_thread.id < 0) return;
    g_listener_stopping = true;
    g_listener_stop_cv.notify_all();
    was_listening = g_listener_socket >= 0;
    if (was_listening) platform::so_cancel(g_listener_socket);
    thread = g_listener_thread;
  }
  // A listener that already ended (its socket failed) is only collected.
  platform::join_thread(thread);
  {
    platform::MutexLock lock(g_listener_mutex);
    g_listener_thread = platform::ThreadHandle{};
    g_listener_stopping = false;
  }
  if (was_listening) log_message(kLogNotable, nullptr, "Main thread shutdowned");
}

}  // namespace tarvex
