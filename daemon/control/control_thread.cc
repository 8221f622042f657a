// The control thread: its listening socket, its accept loop, and how a load
// moves it to a new address.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>

#include "daemon/config/generation.h"
#include "daemon/control/control.h"
#include "daemon/control/session.h"
#include "daemon/log/log.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/rules.h"
#include "daemon/session/shortage.h"
#include "daemon/session/sockets.h"

namespace tarvex {

namespace {

// How long a refused login holds back the next connection.
constexpr auto kRefusalPause = std::chrono::seconds(1);

platform::Mutex thread_mutex;
platform::ThreadHandle control_handle GUARDED_BY(thread_mutex);
// Written by start_control_thread while no control thread runs; read by the
// control thread only.
ControlHooks hooks;

// The control thread opens and closes its sockets under this lock, so that
// another thread never cancels a number that has been closed and given to
// someone else.
platform::Mutex sockets_mutex;
std::condition_variable sockets_changed;
int listen_socket GUARDED_BY(sockets_mutex) = -1;
int session_socket GUARDED_BY(sockets_mutex) = -1;
// A load on the control thread changed the address: listen at the new one
// once the connection ends.
bool restart_wanted GUARDED_BY(sockets_mutex) = false;
// A load on another thread changed the address: end, and let the re-read
// loop start a new thread.
bool retiring GUARDED_BY(sockets_mutex) = false;

thread_local bool on_control_thread = false;

// Takes the restart request, if there is one.
bool take_restart() EXCLUDES(sockets_mutex) {
  platform::MutexLock lock(sockets_mutex);
  bool wanted = restart_wanted;
  restart_wanted = false;
  return wanted;
}

bool is_retiring() EXCLUDES(sockets_mutex) {
  platform::MutexLock lock(sockets_mutex);
  return retiring;
}

void close_listener(int* listener) EXCLUDES(sockets_mutex) {
  platform::MutexLock lock(sockets_mutex);
  if (*listener >= 0) platform::sock_close(*listener);
  *listener = -1;
  listen_socket = -1;
}

void set_session(int fd) EXCLUDES(sockets_mutex) {
  platform::MutexLock lock(sockets_mutex);
  session_socket = fd;
}

void close_session(int fd) EXCLUDES(sockets_mutex) {
  platform::MutexLock lock(sockets_mutex);
  platform::sock_close(fd);
  session_socket = -1;
}

// Opens the listening socket at the control address in force; false when
// the thread is to end.
bool open_listener(int* listener) EXCLUDES(sockets_mutex) {
  for (;;) {
    auto g = current_generation();
    int fd = open_listening_socket(g->globals.control_address, htons(g->globals.control_port));
    if (fd < 0) return false;  // logged there
    platform::MutexLock lock(sockets_mutex);
    if (retiring) {
      platform::sock_close(fd);
      return false;
    }
    if (!restart_wanted) {
      *listener = listen_socket = fd;
      return true;
    }
    // A load changed the address while this one was being opened.
    restart_wanted = false;
    platform::sock_close(fd);
  }
}

void pause_after_refusal() EXCLUDES(sockets_mutex) {
  platform::UniqueLock lock(sockets_mutex);
  lock.wait_for(sockets_changed, kRefusalPause,
                []() REQUIRES(sockets_mutex) { return restart_wanted || retiring; });
}

SessionEnd serve(int fd, const sockaddr_in& peer) {
  char dotted[16];
  platform::ipv4_text(peer.sin_addr.s_addr, dotted);
  log_message(kLogEvent, &peer, "Control connection started at %s:%d\n", dotted,
              platform::port_of(peer));
  auto g = current_generation();
  if (match_address_lists(peer.sin_addr.s_addr, g->globals.control_ranges,
                          g->globals.control_names) != 0) {
    log_message(kLogControl, &peer, "Wrong ip adress %s of control client\n", dotted);
    return SessionEnd{};
  }
  g.reset();
  ControlConnection conn;
  conn.socket = fd;
  conn.peer = peer;
  return control_session(conn, hooks);
}

void control_accept_loop() {
  int listener = -1;  // the control thread's copy of listen_socket
  // Accepts that fail for want of descriptors or memory: reported once per
  // episode and waited out, as the SOCKS listener does, so that the control
  // connection is still there once the shortage is over.
  Shortage descriptors;
  for (;;) {
    if (listener < 0 && !open_listener(&listener)) return;
    if (!hooks.control_enabled()) {
      close_listener(&listener);
      return;
    }
    sockaddr_in peer{};
    int fd = platform::sock_accept(listener, &peer);
    if (fd < 0) {
      const bool cancelled = platform::sock_errno() == platform::kSockEINTR;
      bool report = !cancelled;
      const bool goes_on = !cancelled && accept_goes_on(listener, descriptors, &report);
      if (report) log_message(kLogSocket, nullptr, "Accept(): %s\n", last_socket_error_text());
      if (goes_on) continue;
      close_listener(&listener);
      if (cancelled && !is_retiring() && take_restart()) continue;
      return;
    }
    if (int n = descriptors.ended()) {
      log_message(kLogEvent, nullptr,
                  "Accepting control connections again after %d failed accepts\n", n);
    }
    set_session(fd);
    SessionEnd end = serve(fd, peer);
    close_session(fd);
    if (end.action == 4) {
      close_listener(&listener);
      hooks.end_process(end.exit_code);
      return;
    }
    if (end.login_refused) pause_after_refusal();
    if (is_retiring()) {
      close_listener(&listener);
      return;
    }
    if (take_restart()) close_listener(&listener);
  }
}

void control_thread() {
  on_control_thread = true;
  control_accept_loop();
}

}  // namespace

int start_control_thread(const ControlHooks& h) {
  platform::MutexLock lock(thread_mutex);
  if (control_handle.id >= 0) {
    if (platform::thread_running(control_handle) && !is_retiring()) return 0;
    // It ended by itself, or it is ending: its sockets are cancelled. This
    // runs outside any load, so a command of that thread that waits for a
    // load cannot hold the wait up.
    platform::join_thread(control_handle);
    control_handle = platform::ThreadHandle{};
  }
  hooks = h;
  {
    platform::MutexLock s(sockets_mutex);
    restart_wanted = false;
    retiring = false;
  }
  return platform::start_thread(control_thread, true, &control_handle) == 0 ? 0 : 1;
}

bool control_thread_started() {
  platform::MutexLock lock(thread_mutex);
  return control_handle.id >= 0 && platform::thread_running(control_handle) && !is_retiring();
}

void stop_control_thread() {
  platform::MutexLock lock(sockets_mutex);
  sockets_changed.notify_all();
  // A load on the control thread itself lets its own connection finish (its
  // reply still goes out); the thread moves to the new address after it.
  if (on_control_thread) {
    restart_wanted = true;
    return;
  }
  retiring = true;
  if (listen_socket >= 0) platform::so_cancel(listen_socket);
  if (session_socket >= 0) platform::so_cancel(session_socket);
}

}  // namespace tarvex
