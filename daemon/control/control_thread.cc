// The control thread: its listening socket, its accept loop, a thread for
// each connection, and how a load moves it to a new address.
//
// Connections are handled side by side until their login is answered, each
// on a thread of its own and by its own deadline, so that a host that stays
// silent holds nobody else up; once logged in they take turns: one session
// runs at a time, so commands (and the loads they start) never run together.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <vector>

#include "daemon/access/host_match.h"
#include "daemon/config/generation.h"
#include "daemon/control/control.h"
#include "daemon/control/session.h"
#include "daemon/listen/proxy_intake.h"
#include "daemon/listen/shortage.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

// How long a refused login keeps its place before it is answered, so that
// passwords can be tried only so fast.
constexpr auto kRefusalPause = std::chrono::seconds(1);
// At most this many connections wait at once, for their login or for their
// turn; one more is closed at once.
constexpr int kMaxWaiting = 8;
// How often a connection that waits for its turn looks whether its client
// is still there.
constexpr auto kGoneCheck = std::chrono::milliseconds(250);

platform::Mutex thread_mutex;
platform::ThreadHandle control_handle GUARDED_BY(thread_mutex);
// Written by start_control_thread while no control thread runs (and so no
// connection thread, which the control thread outlives); read-only otherwise.
ControlHooks hooks;

// The control thread and the connection threads open and close their
// sockets under this lock, so that another thread never cancels a number
// that has been closed and given to someone else.
platform::Mutex state_mutex;
std::condition_variable state_changed;
int listen_socket GUARDED_BY(state_mutex) = -1;
std::vector<int> connections GUARDED_BY(state_mutex);  // every open connection
int waiting GUARDED_BY(state_mutex) = 0;               // connections not yet in their session
int connection_threads GUARDED_BY(state_mutex) = 0;    // not yet ended
bool session_running GUARDED_BY(state_mutex) = false;
// A load by a control command changed the address: listen at the new one
// (the connections go on).
bool restart_wanted GUARDED_BY(state_mutex) = false;
// A load on another thread changed the address: end, and let the re-read
// loop start a new thread.
bool retiring GUARDED_BY(state_mutex) = false;

// The control thread and the connection threads: a load on one of them
// comes from a command.
thread_local bool on_control_thread = false;

// Takes the restart request, if there is one.
bool take_restart() EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  bool wanted = restart_wanted;
  restart_wanted = false;
  return wanted;
}

bool is_retiring() EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  return retiring;
}

void close_listener(int* listener) EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  if (*listener >= 0) platform::sock_close(*listener);
  *listener = -1;
  listen_socket = -1;
}

// Opens the listening socket at the control address in force; false when
// the thread is to end.
bool open_listener(int* listener) EXCLUDES(state_mutex) {
  for (;;) {
    auto g = current_generation();
    platform::Endpoint at = g->globals.control_address;
    at.set_port_net(htons(g->globals.control_port));
    int fd = open_listening_socket(at);
    if (fd < 0) return false;  // logged there
    platform::MutexLock lock(state_mutex);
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

// Enters an accepted connection among those that wait; false when there is
// no place for it (or the thread is ending).
bool admit(int fd) EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  if (retiring || waiting >= kMaxWaiting) return false;
  ++waiting;
  ++connection_threads;
  connections.push_back(fd);
  return true;
}

// Whether the client of a connection that waits for its turn has gone (it
// gave up waiting for the answer to its login); looked at without waiting.
bool client_gone(int fd) {
  const int fds[1] = {fd};
  bool ready[1] = {false};
  if (platform::wait_readable(fds, 0, ready) == 0) return false;
  uint8_t byte = 0;
  return platform::sock_peek(fd, &byte, 1) <= 0;
}

// The connection's turn: waits until no session runs. false when the thread
// ends meanwhile or the client has gone, which gives its place to another.
// Either way it no longer waits.
bool take_turn(int fd) EXCLUDES(state_mutex) {
  platform::UniqueLock lock(state_mutex);
  auto free = []() REQUIRES(state_mutex) { return !session_running || retiring; };
  while (!lock.wait_for(state_changed, kGoneCheck, free)) {
    if (client_gone(fd)) break;
  }
  --waiting;
  if (!free() || retiring) return false;
  session_running = true;
  return true;
}

void end_turn() EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  session_running = false;
  state_changed.notify_all();
}

// Cancels the listener and every connection; the control thread ends once
// their threads have.
void retire_locked() REQUIRES(state_mutex) {
  retiring = true;
  for (int fd : connections) platform::so_cancel(fd);
  if (listen_socket >= 0) platform::so_cancel(listen_socket);
  state_changed.notify_all();
}

void retire() EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  retire_locked();
}

void pause_after_refusal() EXCLUDES(state_mutex) {
  platform::UniqueLock lock(state_mutex);
  lock.wait_for(state_changed, kRefusalPause, []() REQUIRES(state_mutex) { return retiring; });
}

void close_connection_locked(int fd) REQUIRES(state_mutex) {
  platform::sock_close(fd);
  connections.erase(std::find(connections.begin(), connections.end(), fd));
}

void close_connection(int fd) EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  close_connection_locked(fd);
}

// The end of a connection thread: its socket closed, its place given up.
// When the control connection is no longer configured, the accept loop is
// woken to end.
void leave(int fd, bool still_waiting) EXCLUDES(state_mutex) {
  platform::MutexLock lock(state_mutex);
  close_connection_locked(fd);
  if (still_waiting) --waiting;
  --connection_threads;
  if (!hooks.control_enabled() && listen_socket >= 0) platform::so_cancel(listen_socket);
  state_changed.notify_all();
}

// The start line of a control connection, and whether controlips lets its
// client in (said when not).
bool control_client_allowed(const platform::Endpoint& peer) {
  char dotted[platform::kAddressTextSize];
  platform::address_text(peer, dotted);
  char host[platform::kEndpointTextSize];
  log_message(kLogEvent, &peer, "Control connection started at %s:%d\n",
              platform::host_text(peer, host), platform::port_of(peer));
  auto g = current_generation();
  if (match_address_lists(peer, g->globals.control_ranges, g->globals.control_names) != 0) {
    log_message(kLogControl, &peer, "Wrong ip adress %s of control client\n", dotted);
    return false;
  }
  return true;
}

// A balancer's connection: the client its PROXY header names, by the login's
// deadline and the Global timeout, is the control client, checked against
// controlips. false when the connection is to close.
bool take_balanced_client(int fd, Clock::time_point deadline, platform::Endpoint* peer) {
  const auto gen = current_generation();
  const auto by_timeout = Clock::now() + std::chrono::milliseconds(gen->globals.timeout);
  ProxiedClient named;
  const ProxyIntake got =
      read_proxy_header(fd, std::min(deadline, by_timeout), &named, gen->globals.ipv6);
  if (got != ProxyIntake::kClient && got != ProxyIntake::kLocal) {
    log_proxy_refusal(kLogControl, *peer, got);
    return false;
  }
  log_proxy_taken(*peer, got, named);
  if (got == ProxyIntake::kClient) *peer = named.client;
  return control_client_allowed(*peer);
}

// One connection on its own thread: the login by its deadline, the wait for
// its turn, the session. A balancer's connection first names its client.
void connection_thread(int fd, platform::Endpoint peer, bool balanced) {
  on_control_thread = true;
  ControlConnection c;
  c.socket = fd;
  c.login_deadline = Clock::now() + kLoginTime;
  if (balanced && !take_balanced_client(fd, *c.login_deadline, &peer)) {
    leave(fd, true);
    return;
  }
  c.peer = peer;
  const LoginOutcome login = control_handshake(c);
  SessionEnd end;
  bool still_waiting = true;
  if (login == LoginOutcome::kPassed) {
    still_waiting = false;
    if (take_turn(fd)) {
      end = control_session(c, hooks);
      end_turn();
    }
  } else if (login == LoginOutcome::kRefused) {
    pause_after_refusal();
    control_send_text(c, "-500 Authentication error");
  }
  if (end.outcome != SessionEnd::Outcome::kProcessEnds) {
    leave(fd, still_waiting);
    return;
  }
  // The daemon ends: nothing more is accepted or served meanwhile. This
  // thread stays counted, so that the control thread waits for it and is
  // still running (never a finished thread left unjoined) when the process
  // ends.
  retire();
  close_connection(fd);
  hooks.end_process(end.exit_code);
}

// An accepted connection: checked against controlips here, then handed to a
// thread of its own. A balancer's is checked there, once its header has
// named the client, so that a slow header holds up no other connection.
void hand_over(int fd, const platform::Endpoint& peer) {
  const bool balanced = from_balancer(peer, current_generation()->globals.controlproxy_ranges);
  if (!balanced && !control_client_allowed(peer)) {
    platform::sock_close(fd);
    return;
  }
  char dotted[platform::kAddressTextSize];
  platform::address_text(peer, dotted);
  if (!admit(fd)) {
    log_message(kLogControl, &peer,
                "%d control connections wait already, closing the one from %s\n", kMaxWaiting,
                dotted);
    platform::sock_close(fd);
    return;
  }
  if (platform::start_thread([fd, peer, balanced] { connection_thread(fd, peer, balanced); }, false,
                             nullptr) != 0) {
    log_message(kLogProcess, &peer, "Failed to create thread\n");
    leave(fd, true);
  }
}

// Why accepting stopped.
enum class Stop { kDisabled, kRetired, kFailed };

// After an accept that failed: none when accepting goes on (with the
// listener, or, after a cancel that asks for a restart, with a new one),
// else why it stops, the listener closed.
std::optional<Stop> after_failed_accept(int* listener, Shortage& descriptors) {
  const bool cancelled = platform::sock_errno() == platform::kSockEINTR;
  bool report = !cancelled;
  const bool goes_on = !cancelled && accept_goes_on(*listener, descriptors, &report);
  if (report) log_message(kLogSocket, nullptr, "Accept(): %s\n", last_socket_error_text());
  if (goes_on) return std::nullopt;
  close_listener(listener);
  if (!cancelled) return Stop::kFailed;
  if (is_retiring()) return Stop::kRetired;
  take_restart();  // listens again, at the new address
  return std::nullopt;
}

Stop accept_connections() {
  int listener = -1;  // the control thread's copy of listen_socket
  // Accepts that fail for want of descriptors or memory: reported once per
  // episode and waited out, as the SOCKS listener does, so that the control
  // connection is still there once the shortage is over.
  Shortage descriptors;
  for (;;) {
    if (!hooks.control_enabled()) {
      close_listener(&listener);
      return Stop::kDisabled;
    }
    if (listener < 0 && !open_listener(&listener))
      return is_retiring() ? Stop::kRetired : Stop::kFailed;
    platform::Endpoint peer{};
    int fd = platform::sock_accept(listener, &peer);
    if (fd < 0) {
      if (const std::optional<Stop> stop = after_failed_accept(&listener, descriptors))
        return *stop;
      continue;
    }
    if (int n = descriptors.ended()) {
      log_message(kLogEvent, nullptr,
                  "Accepting control connections again after %d failed accepts\n", n);
    }
    hand_over(fd, peer);
  }
}

// Waits until every connection thread has ended.
void wait_for_connections() EXCLUDES(state_mutex) {
  platform::UniqueLock lock(state_mutex);
  lock.wait(state_changed, []() REQUIRES(state_mutex) { return connection_threads == 0; });
}

void control_thread() {
  on_control_thread = true;
  for (;;) {
    const Stop stop = accept_connections();
    wait_for_connections();
    // A session that ended may have configured the control connection again.
    if (stop != Stop::kDisabled || is_retiring() || !hooks.control_enabled()) return;
  }
}

}  // namespace

int start_control_thread(const ControlHooks& h) {
  platform::MutexLock lock(thread_mutex);
  if (control_handle.id >= 0) {
    if (platform::thread_running(control_handle) && !is_retiring()) return 0;
    // It ended by itself, or it is ending: its sockets are cancelled. This
    // runs outside any load, so a command that waits for a load cannot hold
    // the wait up.
    platform::join_thread(control_handle);
    control_handle = platform::ThreadHandle{};
  }
  hooks = h;
  {
    platform::MutexLock s(state_mutex);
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
  platform::MutexLock lock(state_mutex);
  if (!on_control_thread) {
    retire_locked();
    return;
  }
  // A load by a command lets every connection go on (its reply still goes
  // out); the listener moves to the new address at once.
  restart_wanted = true;
  if (listen_socket >= 0) platform::so_cancel(listen_socket);
  state_changed.notify_all();
}

}  // namespace tarvex
