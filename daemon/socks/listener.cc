// The SOCKS listener thread.
#include "daemon/socks/listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/shortage.h"
#include "daemon/session/sockets.h"
#include "daemon/socks/client.h"

namespace tarvex {

namespace {

platform::Mutex g_listener_mutex;
platform::ThreadHandle g_listener_thread GUARDED_BY(g_listener_mutex);
int g_listener_socket GUARDED_BY(g_listener_mutex) = -1;
bool g_listener_stopping GUARDED_BY(g_listener_mutex) = false;

// Registration and thread start as one step under the list mutex, so that
// the client can never try to leave the list before it was entered. A thread
// that cannot be started is reported once per episode of such failures;
// returns false for one.
bool register_and_start(std::unique_ptr<ClientRecord> record, Shortage& threads) {
  ClientList& list = socks_client_list();
  platform::MutexLock lock(list.mutex);
  ClientRecord* raw = record.get();
  if (client_list_add(raw, -1, list) != 0) {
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
    return false;
  }
  client_list_set_thread(list, raw, id);
  if (int n = threads.ended()) {
    log_message(kLogEvent, raw, "Creating client threads again after %d failed\n", n);
  }
  return true;
}

enum class AcceptFailure { kEnd, kRetry, kPauseAndRetry };

// Linux reports on accept the pending network errors of the connection being
// taken, and running out of descriptors or memory; neither says anything about
// the listening socket, and ending the listener for them would leave the
// daemon running without its SOCKS service. A cancel, or a fault of the socket
// itself, ends the listener.
AcceptFailure classify_accept_failure(int listener) {
  if (platform::is_cancelled(listener)) return AcceptFailure::kEnd;
  int code = platform::sock_errno();
  for (int e : {ECONNABORTED, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
                EOPNOTSUPP, ENETUNREACH, EPERM}) {
    if (code == platform::bsd_socket_error(e)) return AcceptFailure::kRetry;
  }
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (code == platform::bsd_socket_error(e)) return AcceptFailure::kPauseAndRetry;
  }
  return AcceptFailure::kEnd;
}

void accept_loop(int listener) {
  // Accepts that fail for want of descriptors or memory, and client threads
  // that cannot be started: each reported once per episode, and waited out
  // a little longer each time.
  Shortage descriptors, threads;
  for (;;) {
    sockaddr_in peer{};
    int fd = platform::sock_accept(listener, &peer);
    if (fd < 0) {
      AcceptFailure failure = classify_accept_failure(listener);
      if (failure != AcceptFailure::kPauseAndRetry || descriptors.failed()) {
        log_message(kLogSocket, nullptr, "Accept() in socks thread: %s\n",
                    last_socket_error_text());
      }
      if (failure == AcceptFailure::kEnd) return;
      // The connection stays queued until a descriptor comes free; the pause
      // keeps the loop from spinning meanwhile.
      if (failure == AcceptFailure::kPauseAndRetry)
        std::this_thread::sleep_for(descriptors.pause());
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
    char dotted[16];
    log_message(kLogEvent, record.get(), "Starting new client (%d of %d max) at %s:%d\n",
                registered_client_count() + 1, current_generation()->globals.maxusers,
                platform::ipv4_text(peer.sin_addr.s_addr, dotted), platform::port_of(peer));
    // Clients keep arriving while threads are short: each is closed, and the
    // others wait in the queue a little longer each time.
    if (!register_and_start(std::move(record), threads)) {
      std::this_thread::sleep_for(threads.pause());
    }
  }
}

void socks_listener() {
  std::shared_ptr<const Generation> gen = current_generation();
  int listener = open_listening_socket(gen->globals.bind_address, htons(gen->globals.bind_port));
  gen.reset();
  if (listener < 0) return;
  {
    platform::MutexLock lock(g_listener_mutex);
    if (g_listener_stopping) {
      platform::sock_close(listener);
      return;
    }
    g_listener_socket = listener;
  }
  accept_loop(listener);
  platform::MutexLock lock(g_listener_mutex);
  platform::sock_close(listener);
  g_listener_socket = -1;
}

}  // namespace

int start_socks_listener() {
  platform::MutexLock lock(g_listener_mutex);
  if (g_listener_thread.id >= 0) return 0;
  g_listener_stopping = false;
  int rc = platform::start_thread(socks_listener, true, &g_listener_thread);
  if (rc != 0) {
    // The caller logs its own message for the start or the restart.
    g_listener_thread = platform::ThreadHandle{};
    return 1;
  }
  return 0;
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
