// The record of one client connection, SOCKS or mapper.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/config/model.h"
#include "daemon/platform/locks.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

enum ClientKind : uint8_t {
  kKindTcpMap = 1,
  kKindUdpMap = 2,
  kKindSocks = 3,
  kKindSocks4 = 4,
  kKindSocks5 = 5
};

constexpr int32_t kClientBufferSize = 32767;

// One of a record's three sockets. The owning thread reads it freely; it is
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

struct ClientRecord {
  RecordSocket client_socket;
  RecordSocket remote_socket;
  RecordSocket udp_socket;
  // The UDP socket of an association towards its peers (or the next server's
  // relay); udp_socket, the one the client is told, listens only on the
  // address of the client's connection and so cannot reach them all.
  RecordSocket peer_udp_socket;
  tarvex_handle auth_session = 0;
  tarvex_handle upstream_auth_session = 0;
  int32_t buffer_size = 0;
  std::unique_ptr<uint8_t[]> buffer;
  // What the client sent behind its last handshake message before it was
  // answered; the TCP relay sends it on before anything else.
  std::vector<uint8_t> client_pending;
  uint8_t accepted = 0;
  uint8_t kind = 0;
  uint8_t command = 0;
  uint8_t auth_method = 0;
  sockaddr_in client_addr{};
  sockaddr_in dest_addr{};
  std::unique_ptr<sockaddr_in> upstream_udp_relay;
  std::unique_ptr<sockaddr_in> mapper_dest_addr;
  std::shared_ptr<const MapperEntry> mapper_entry;
  const DestGroup* mapper_target = nullptr;  // inside *mapper_entry
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  int32_t timeout_ms = -1;
  // The Global settings in force when the client came: how long its TCP
  // relay waits once one side has closed (milliseconds), and the keep-alive
  // of its relayed connections (seconds; 0: none).
  int32_t fin_timeout_ms = 60000;
  int32_t keepalive_s = 0;
  std::optional<std::string> user_name;
  // Set once the client's login passed (a password, a SOCKS4 user id or an
  // Auth module's exchange): user_name is given before it is checked, and
  // LIST shows it only from here on. login_digest is the digest of the
  // credential a password matched, which a re-read looks for in the new
  // entry's logins.
  bool logged_in = false;
  std::optional<Digest33> login_digest;
  time_t start_time = 0;
  ExtFn<tarvex_handler_fn> handler{builtin_handler};
  ExtFn<tarvex_coder_fn> client_coder;
  ExtFn<tarvex_coder_fn> upstream_coder;
  ExtFn<tarvex_shutdown_fn> client_shutdown;
  ExtFn<tarvex_shutdown_fn> upstream_shutdown;
  std::shared_ptr<const SocksServer> next_server;
  // Where the record's entry stands in its client list, so that leaving the
  // list needs no search; read and written under that list's mutex only.
  std::list<ClientListEntry>::iterator list_entry{};
  bool listed = false;

  // Guards user_entry and the fields a re-read check or LIST reads from
  // another thread while the client runs (kind, command, auth_method,
  // handler, user_name, logged_in, login_digest, dest_addr, next_server):
  // the client thread holds it while it
  // writes one of them, the re-read while it checks and replaces the entry.
  // Only user_entry is annotated: the client thread reads its own fields
  // without the lock, since only it writes them. Never held across a wait on
  // the network; taken before the socket lock.
  mutable platform::Mutex state_mutex;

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
  // Writers of the fields the re-read check reads.
  void set_request(uint8_t cmd, const sockaddr_in& dest) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    command = cmd;
    dest_addr = dest;
  }
  void set_dest_addr(const sockaddr_in& dest) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    dest_addr = dest;
  }
  void set_client_port(in_port_t port) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    client_addr.sin_port = port;
  }
  void set_next_server(std::shared_ptr<const SocksServer> server) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    next_server = std::move(server);
  }
  void set_user_name(std::string name) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    user_name = std::move(name);
  }
  void set_logged_in(std::optional<Digest33> digest) EXCLUDES(state_mutex) {
    platform::MutexLock lock(state_mutex);
    logged_in = true;
    login_digest = digest;
  }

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

 private:
  std::shared_ptr<const UserEntry> user_entry_ GUARDED_BY(state_mutex);
  mutable platform::Mutex socket_mutex_;
  bool cancelled_ GUARDED_BY(socket_mutex_) = false;
};

// A record with every field zero or none except the three sockets (-1), the
// running Global timeout, fintimeout and keepalive, start_time (now) and the
// built-in handler.
std::unique_ptr<ClientRecord> make_client_record();

// Ends a client: shutdown functions, user log line, sockets closed (not a UDP
// mapper's shared socket), record released.
void end_client(std::unique_ptr<ClientRecord> record);
// Closes the client socket of a record that never entered a list and frees
// it, without a user log line.
void release_unregistered_client(std::unique_ptr<ClientRecord> record);

// The user log line of a client that ends at now (for write_user_log and tests).
std::string user_log_line(const ClientRecord& client, time_t now);
// Writes the user log line of a finished client; 0 when written or when no
// user log is configured, 1 otherwise.
[[nodiscard]] int write_user_log(const ClientRecord& client);

// A log line about a client, headed by its address; a null client gives a
// server line.
void log_message(int level, const ClientRecord* client, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace tarvex
