// The record of one client connection, SOCKS or mapper.
//
// Types only: the configuration entries a record points into are declared,
// not included. A record is made and ended by client_end.h and logged about
// by client_log.h; its methods are made in client_record.cc.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/ext_function.h"
#include "daemon/platform/endpoint.h"
#include "daemon/platform/locks.h"

namespace tarvex {

struct DestGroup;
struct MapperEntry;
struct SocksServer;
struct UserEntry;

// What accepted the client, and for a SOCKS client the version it speaks
// once its first byte is read; the user log line names it.
enum ClientKind : uint8_t {
  kKindNone = 0,
  kKindTcpMap = 1,
  kKindUdpMap = 2,
  kKindSocks = 3,
  kKindSocks4 = 4,
  kKindSocks5 = 5
};

constexpr int32_t kClientBufferSize = 32767;

// One of a record's sockets. The owning thread reads it freely; it is
// changed and cancelled only through its record (set_socket, close_socket,
// cancel_sockets), under the record's socket lock, so that a cancel from
// another thread reaches only a socket that the record still owns, never
// one that a reused number now names.
class RecordSocket {
 public:
  int load() const { return fd_.load(std::memory_order_acquire); }
  operator int() const { return load(); }  // NOLINT: reads as the number

 private:
  friend struct ClientRecord;
  std::atomic<int> fd_{-1};
};

struct ClientRecord;

// One entry of a client list (client_registry.h).
struct ClientListEntry {
  int32_t thread_id = -1;          // also the client's id towards the control connection
  ClientRecord* record = nullptr;  // owned by the client thread
};

// What the client asked for and how it logged in: the fields that a
// re-read's check and LIST read from other threads while the client runs.
struct ClientState {
  ClientKind kind = kKindNone;
  uint8_t command = 0;      // a request's command byte as it came (wire_types.h)
  uint8_t auth_method = 0;  // a method number; 128 to 254 are Auth modules'
  ExtFn<tarvex_handler_fn> handler;
  platform::Endpoint dest_addr;
  std::shared_ptr<const SocksServer> next_server;
  // A mapper client's destination, once connected (LIST shows it).
  std::unique_ptr<platform::Endpoint> mapper_dest_addr;
  std::optional<std::string> user_name;
  // Set once the client's login passed (a password, a SOCKS4 user id or an
  // Auth module's exchange): user_name is given before it is checked, and
  // LIST shows it only from here on. login_digest is the digest of the
  // credential a password matched (a Digest33, config/model.h), which a
  // re-read looks for in the new entry's logins.
  bool logged_in = false;
  std::optional<std::array<uint8_t, 33>> login_digest;
};

struct ClientRecord {
  // The built-in handler and no sockets; make_client_record (client_end.h)
  // adds the running defaults.
  ClientRecord();

  // --- The record's sockets --------------------------------------------
  RecordSocket client_socket;
  RecordSocket remote_socket;
  RecordSocket udp_socket;
  // The UDP socket of an association towards its peers (or the next server's
  // relay); udp_socket, the one the client is told, listens only on the
  // address of the client's connection and so cannot reach them all.
  RecordSocket peer_udp_socket;

  // The record owns fd from here on (-1: none); the socket it replaces is
  // closed. In a record already cancelled the new socket is cancelled at
  // once, so that a cancel cannot miss a reconnect.
  void set_socket(RecordSocket& slot, int fd) EXCLUDES(socket_mutex_);
  // Closes the slot's socket, if open.
  void close_socket(RecordSocket& slot) EXCLUDES(socket_mutex_) { set_socket(slot, -1); }
  // Forgets the slot's socket without closing it: one that is not the
  // record's own (a UDP mapper's shared socket).
  void forget_socket(RecordSocket& slot) EXCLUDES(socket_mutex_);
  // From any thread: cancels every open socket of the record, and every one
  // it is given later, so that its waits fail and its thread ends.
  void cancel_sockets() EXCLUDES(socket_mutex_);
  bool sockets_cancelled() const EXCLUDES(socket_mutex_);

  // --- Who the client is, set before it is listed ----------------------
  // Its address never changes; its port changes only under state_mutex
  // (set_client_port, when a UDP association learns it), for LIST.
  platform::Endpoint client_addr;
  time_t start_time = 0;
  std::shared_ptr<const MapperEntry> mapper_entry;
  const DestGroup* mapper_target = nullptr;  // inside *mapper_entry
  // The client's time-out, and the Global settings in force when it came:
  // how long its TCP relay waits once one side has closed (milliseconds),
  // the keep-alive of its relayed connections (seconds; 0: none), and how
  // long its TCP relay is idle before it is parked (milliseconds; 0: never).
  int32_t timeout_ms = -1;
  int32_t fin_timeout_ms = 60000;
  int32_t keepalive_s = 0;
  int32_t park_idle_ms = 0;
  // For a client that a balancer's PROXY header named: where it connected
  // to, as the header says (a TcpMap's sendproxy passes it on), and when
  // its SOCKS handshake must be done, counted from the accept so that the
  // header's time is part of it.
  std::optional<platform::Endpoint> proxied_target;
  std::optional<std::chrono::steady_clock::time_point> handshake_deadline;
  // Whether IPv6 destinations may be named and reached (the Global ipv6).
  bool ipv6 = false;

  // --- The request and the login, guarded by state_mutex ---------------
  // The client thread writes them under the lock (the set_ functions, or
  // state under a lock of its own); other threads read them under it. The
  // client thread, their only writer, reads them without it, through own().
  // Never held across a wait on the network; taken before the socket lock.
  mutable platform::Mutex state_mutex;
  ClientState state GUARDED_BY(state_mutex);

  // The client thread's reads of its own state.
  const ClientState& own() const NO_THREAD_SAFETY_ANALYSIS { return state; }

  // The User entry covering the client.
  std::shared_ptr<const UserEntry> get_user_entry() const EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    return user_entry_;
  }
  void set_user_entry(std::shared_ptr<const UserEntry> e) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    user_entry_ = std::move(e);
  }
  // The same, for a caller that holds state_mutex.
  const std::shared_ptr<const UserEntry>& user_entry_locked() const REQUIRES(state_mutex) {
    return user_entry_;
  }
  void set_user_entry_locked(std::shared_ptr<const UserEntry> e) REQUIRES(state_mutex) {
    user_entry_ = std::move(e);
  }
  // Writers of single fields of the state.
  void set_kind(ClientKind kind) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    state.kind = kind;
  }
  void set_request(uint8_t cmd, const platform::Endpoint& dest) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    state.command = cmd;
    state.dest_addr = dest;
  }
  void set_dest_addr(const platform::Endpoint& dest) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    state.dest_addr = dest;
  }
  void set_client_port(in_port_t port) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    client_addr.set_port_net(port);
  }
  void set_next_server(std::shared_ptr<const SocksServer> server) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    state.next_server = std::move(server);
  }
  void set_user_name(std::string name) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    state.user_name = std::move(name);
  }
  void set_logged_in(std::optional<std::array<uint8_t, 33>> digest) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    state.logged_in = true;
    state.login_digest = digest;
  }

  // --- The client thread's own: login sessions, coders, the relay ------
  tarvex_handle auth_session = 0;
  tarvex_handle upstream_auth_session = 0;
  ExtFn<tarvex_coder_fn> client_coder;
  ExtFn<tarvex_coder_fn> upstream_coder;
  ExtFn<tarvex_shutdown_fn> client_shutdown;
  ExtFn<tarvex_shutdown_fn> upstream_shutdown;
  int32_t buffer_size = 0;
  std::unique_ptr<uint8_t[]> buffer;
  // What the client sent behind its last handshake message before it was
  // answered; the TCP relay sends it on before anything else.
  std::vector<uint8_t> client_pending;
  // The further addresses of a name a CONNECT gave (with ipv6: its IPv6
  // one behind the IPv4 one), tried in turn when the connect fails.
  std::vector<platform::Endpoint> dest_more;
  // The next server's UDP relay, for an association made through it.
  std::unique_ptr<platform::Endpoint> upstream_udp_relay;
  // Whether the request was carried out ("ok" in the user log line).
  bool accepted = false;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;

  // --- Its client list --------------------------------------------------
  // Where the record's entry stands in its client list, so that leaving the
  // list needs no search; read and written under that list's mutex only.
  std::list<ClientListEntry>::iterator list_entry{};
  bool listed = false;

 private:
  std::shared_ptr<const UserEntry> user_entry_ GUARDED_BY(state_mutex);
  mutable platform::Mutex socket_mutex_;
  bool cancelled_ GUARDED_BY(socket_mutex_) = false;
};

}  // namespace tarvex
