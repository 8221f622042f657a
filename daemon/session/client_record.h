// The record of one client connection, SOCKS or mapper.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/config/generation.h"
#include "daemon/config/model.h"

namespace tarvex {

enum ClientKind : uint8_t {
  kKindTcpMap = 1,
  kKindUdpMap = 2,
  kKindSocks = 3,
  kKindSocks4 = 4,
  kKindSocks5 = 5
};
enum SocksCommand : uint8_t { kCmdConnect = 1, kCmdBind = 2, kCmdUdpAssociate = 3, kCmdNone = 255 };

constexpr int32_t kClientBufferSize = 32767;

struct ClientRecord {
  // Sockets may be cancelled by other threads (re-read, clean-up, KILL), which
  // read them while the owner thread writes them; hence atomics.
  std::atomic<int> client_socket{-1};
  std::atomic<int> remote_socket{-1};
  std::atomic<int> udp_socket{-1};
  tarvex_handle auth_session = 0;
  tarvex_handle upstream_auth_session = 0;
  int32_t buffer_size = 0;
  std::unique_ptr<uint8_t[]> buffer;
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
  std::optional<std::string> user_name;
  time_t start_time = 0;
  ExtFn<tarvex_handler_fn> handler{builtin_handler};
  ExtFn<tarvex_coder_fn> client_coder;
  ExtFn<tarvex_coder_fn> upstream_coder;
  ExtFn<tarvex_shutdown_fn> client_shutdown;
  ExtFn<tarvex_shutdown_fn> upstream_shutdown;
  std::shared_ptr<const SocksServer> next_server;

  // Guards user_entry and the fields a re-read check reads from another
  // thread while the client runs (kind, command, auth_method, handler,
  // user_name, dest_addr, next_server): the client thread holds it while it
  // writes one of them, the re-read while it checks and replaces the entry.
  // Never held across a wait on the network.
  mutable std::recursive_mutex state_mutex;

  // The User entry covering the client (guarded by state_mutex).
  std::shared_ptr<const UserEntry> get_user_entry() const {
    std::lock_guard lock(state_mutex);
    return user_entry_;
  }
  void set_user_entry(std::shared_ptr<const UserEntry> e) {
    std::lock_guard lock(state_mutex);
    user_entry_ = std::move(e);
  }
  // Writers of the fields the re-read check reads; the client thread reads
  // its own fields without the lock, since only it writes them.
  void set_request(uint8_t cmd, const sockaddr_in& dest) {
    std::lock_guard lock(state_mutex);
    command = cmd;
    dest_addr = dest;
  }
  void set_dest_addr(const sockaddr_in& dest) {
    std::lock_guard lock(state_mutex);
    dest_addr = dest;
  }
  void set_client_port(in_port_t port) {
    std::lock_guard lock(state_mutex);
    client_addr.sin_port = port;
  }
  void set_next_server(std::shared_ptr<const SocksServer> server) {
    std::lock_guard lock(state_mutex);
    next_server = std::move(server);
  }
  void set_user_name(std::string name) {
    std::lock_guard lock(state_mutex);
    user_name = std::move(name);
  }

 private:
  std::shared_ptr<const UserEntry> user_entry_;  // guarded by state_mutex
};

// A record with every field zero or none except the three sockets (-1), the
// running Global timeout, start_time (now) and the built-in handler.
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
int write_user_log(const ClientRecord& client);

// A log line about a client, headed by its address; a null client gives a
// server line.
void log_message(int level, const ClientRecord* client, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace tarvex
