// The life of one SOCKS client: its record, its set-up, its thread and its end.
#include "daemon/socks/client.h"

#include <ctime>

#include "daemon/config/generation.h"
#include "daemon/frame/client_registry.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/socks/relay.h"
#include "daemon/socks/request.h"
#include "daemon/socks/rules.h"
#include "daemon/socks/wire.h"

namespace tarvex {

std::unique_ptr<ClientRecord> make_client_record() {
  auto record = std::make_unique<ClientRecord>();
  record->timeout_ms = current_generation()->globals.timeout;
  record->start_time = std::time(nullptr);
  return record;
}

namespace {

void close_socket(std::atomic<int>& socket) {
  int fd = socket.exchange(-1);
  if (fd >= 0) platform::sock_close(fd);
}

// The entry covering the client, taken from the generation in force. When a
// re-read publishes a new one meanwhile, the lookup is made again, so that the
// re-read's check (which skips clients without an entry) cannot miss it.
bool find_user_entry(ClientRecord& client) {
  for (;;) {
    std::shared_ptr<const Generation> gen = current_generation();
    const UserEntry* entry = select_user_entry(client, gen->users);
    client.set_user_entry(pin(gen, entry));
    if (gen == current_generation()) return entry != nullptr;
  }
}

bool fix_auth_method(ClientRecord& client, const UserEntry& entry) {
  uint8_t method = entry.auth;
  if (entry.dynauth && entry.dynauth(&client.client_addr, &method) != 0) {
    log_message(kLogSocks, &client, "Cant receive auth method from dynamic auth\n");
    return false;
  }
  std::lock_guard lock(client.state_mutex);
  client.auth_method = method;
  client.handler = entry.handler;
  client.command = kCmdNone;
  return true;
}

int run_version(ClientRecord& client, const UserEntry& entry, int count) {
  uint8_t version = client.buffer[0];
  if (version == 5 || version == 4) {
    log_message(3, &client, "Protocol %d\n", version);
    {
      std::lock_guard lock(client.state_mutex);
      client.kind = version == 5 ? kKindSocks5 : kKindSocks4;
    }
    if (entry.denyproto == version) return 1;
    return version == 5 ? socks5_request(client, count) : socks4_request(client, count);
  }
  log_message(kLogSocks, &client, "Wrong protocol version %x\n", version);
  return 1;
}

}  // namespace

int client_setup(ClientRecord& client) {
  log_message(9, &client, "Configuring client on sock %d\n", client.client_socket.load());
  if (client.client_socket < 0) return 1;
  if (!find_user_entry(client)) {
    log_message(4, &client, "Client not found. Shutdown client\n");
    return 1;
  }
  std::shared_ptr<const UserEntry> entry = client.get_user_entry();
  if (!fix_auth_method(client, *entry)) return 1;
  client.timeout_ms = entry->timeout;
  client.client_shutdown = entry->shutdown;
  client.buffer_size = kClientBufferSize;
  client.buffer = std::make_unique_for_overwrite<uint8_t[]>(kClientBufferSize);
  int count = recv_until(&client, client.client_socket, client.timeout_ms, client.buffer.get(),
                         client.buffer_size, 2, 0);
  if (count < 2) {
    log_message(kLogSocket, &client, "Cant recv enouph adat from socket\n");
    return 1;
  }
  return run_version(client, *entry, count);
}

void client_thread(std::unique_ptr<ClientRecord> record) {
  // A fault in a client thread ends the whole process on this system; there is
  // no per-thread handler to install.
  if (client_setup(*record) == 0) {
    record->accepted = 1;
    if (record->command == kCmdConnect || record->command == kCmdBind) {
      log_message(2, record.get(), "Starting tcp thread\n");
      tcp_relay(*record);
    } else if (record->command == kCmdUdpAssociate) {
      log_message(2, record.get(), "Starting udp thread\n");
      udp_relay(*record);
    } else {
      log_message(kLogSocks, record.get(), "Unknown request\n");
    }
  }
  if (client_list_remove(record.get(), socks_client_list()) != 0) {
    log_message(kLogProcess, record.get(), "Can't remove client from client list...\n");
  }
  end_client(std::move(record));
}

void end_client(std::unique_ptr<ClientRecord> record) {
  ClientRecord& r = *record;
  if (r.upstream_auth_session != 0 && r.upstream_shutdown) {
    int32_t rc = r.upstream_shutdown(r.upstream_auth_session);
    if (rc != 0) {
      log_message(2, &r, "shutdown function for socks client completed with error %d\n", rc);
    }
  }
  if (r.auth_session != 0 && r.client_shutdown) {
    int32_t rc = r.client_shutdown(r.auth_session);
    if (rc != 0) log_message(2, &r, "shutdown function completed with error %d\n", rc);
  }
  if (write_user_log(r) != 0) log_message(kLogProcess, &r, "Can't write to client log file\n");
  // A UDP mapper client's socket is the mapper's own.
  bool shared_socket = r.mapper_entry && !r.mapper_entry->is_tcp;
  if (!shared_socket) close_socket(r.client_socket);
  close_socket(r.remote_socket);
  close_socket(r.udp_socket);
  r.buffer.reset();
  r.buffer_size = 0;
}

void release_unregistered_client(std::unique_ptr<ClientRecord> record) {
  close_socket(record->client_socket);
}

}  // namespace tarvex
