// The TCP mapper: the accept loop with its address check, and one thread per
// client for the optional login exchange, the destination and the relay.
#include <memory>
#include <thread>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/mapper/dest_connect.h"
#include "daemon/mapper/registry.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/session/client_record.h"
#include "daemon/session/negotiate.h"
#include "daemon/session/relay.h"
#include "daemon/session/sockets.h"
#include "daemon/session/wire_reader.h"

namespace tarvex {

namespace {

constexpr uint8_t kMapperVersion = 1;

// The method the client must use, from the dynamic auth function or the
// entry; false when the function fails.
bool fix_auth_method(ClientRecord& client, const MapperEntry& entry) {
  uint8_t method = entry.auth;
  if (entry.dynauth && entry.dynauth(&client.client_addr, &method) != 0) {
    log_message(kLogMapper, &client, "Cant receive auth method from dynamic auth\n");
    return false;
  }
  platform::MutexLock lock(client.state_mutex);
  client.auth_method = method;
  return true;
}

// The mapper's login exchange: version 1, then SOCKS5's method negotiation
// and password check against the mapper's own logins. 0 when passed.
int authenticate(ClientRecord& client) {
  WireReader reader(client, client.client_socket);
  if (!reader.fill(2)) {
    log_message(kLogSocket, &client, "Cant recv enouph adat from socket\n");
    return 1;
  }
  const uint8_t version = reader.data()[0];
  if (version != kMapperVersion) {
    log_message(kLogMapper, &client, "Wrong protocol version %x\n", version);
    return 1;
  }
  if (socks5_negotiate(client, reader) != 0) return 1;
  // What the client sent behind its login is data for the destination.
  reader.keep_for_relay();
  return 0;
}

void mapper_client_thread(std::unique_ptr<ClientRecord> record,
                          std::shared_ptr<RunningMapper> mapper) {
  ClientRecord& client = *record;
  client.buffer_size = kClientBufferSize;
  client.buffer = std::make_unique_for_overwrite<uint8_t[]>(kClientBufferSize);
  bool ok = fix_auth_method(client, *mapper->entry);
  if (ok && client.auth_method != 0) ok = authenticate(client) == 0;
  if (ok) ok = select_dest_group(client, &client.mapper_target) == 0;
  if (!ok) {
    log_message(kLogMapper, &client, "Failed select dest\n");
  } else if (connect_mapper_dest(client) != 0) {
    log_message(kLogMapper, &client, "Failed to connect to dest\n");
  } else {
    tcp_relay(client);
  }
  log_message(kLogStep, &client, "Doing shutdown\n");
  if (client_list_remove(&client, mapper->clients) != 0)
    log_message(kLogProcess, &client, "Can't remove client from mapper client list...\n");
  end_client(std::move(record));
  client_finished();
  log_message(kLogTrace, nullptr, "Shutdown completed\n");
}

// Registered before its thread starts, under the client list's lock, so
// that the thread can never leave the list before it was entered and a
// refused client needs no thread at all.
// A thread that cannot be started is reported once per episode of such
// failures; returns false for one.
bool register_and_start(std::unique_ptr<ClientRecord> record,
                        const std::shared_ptr<RunningMapper>& mapper, Shortage& threads) {
  platform::MutexLock lock(mapper->clients.mutex);
  ClientRecord* raw = record.get();
  const int32_t id = platform::next_thread_id();
  if (client_list_add(raw, id, mapper->clients) != 0) {
    log_message(kLogProcess, raw, "Can't register client, so close it\n");
    release_unregistered_client(std::move(record));
    return true;
  }
  auto box = std::make_shared<std::unique_ptr<ClientRecord>>(std::move(record));
  platform::ThreadHandle handle;
  auto body = [box, mapper] { mapper_client_thread(std::move(*box), mapper); };
  if (platform::start_thread(body, false, &handle, id) != 0) {
    if (threads.failed()) log_message(kLogProcess, raw, "Failed to create thread\n");
    client_list_remove(raw, mapper->clients);
    release_unregistered_client(std::move(*box));
    client_finished();
    return false;
  }
  if (int n = threads.ended()) {
    log_message(kLogEvent, raw, "Creating client threads again after %d failed\n", n);
  }
  return true;
}

}  // namespace

void mapper_accept_loop(const std::shared_ptr<RunningMapper>& mapper) {
  const std::shared_ptr<const MapperEntry>& entry = mapper->entry;
  const int listener = mapper->socket->get();
  // Shortages of descriptors and threads, each told once (as the SOCKS
  // listener does).
  Shortage descriptors, threads;
  for (;;) {
    sockaddr_in peer{};
    int fd = platform::sock_accept(listener, &peer);
    if (fd < 0) {
      bool report = true;
      const bool goes_on = accept_goes_on(listener, descriptors, &report);
      if (report) {
        log_message(kLogSocket, nullptr, "Accept() in mapper thread: %s\n",
                    last_socket_error_text());
      }
      if (!goes_on) return;
      continue;
    }
    if (int n = descriptors.ended()) {
      log_message(kLogEvent, nullptr, "Accepting clients again after %d failed accepts\n", n);
    }
    auto record = make_client_record();
    peer.sin_family = AF_INET;
    record->set_socket(record->client_socket, fd);
    record->client_addr = peer;
    record->kind = kKindTcpMap;
    record->mapper_entry = entry;
    record->next_server = pin(entry, entry->nextsocks);
    record->timeout_ms = entry->timeout;  // none: every wait without limit
    record->handler = entry->handler;
    record->client_shutdown = entry->shutdown;
    char text[16];
    platform::ipv4_text(peer.sin_addr.s_addr, text);
    if (mapper_admits(*entry, peer.sin_addr.s_addr) != 0) {
      log_message(kLogMapper, record.get(), "Client ip %s not allowed\n", text);
      release_unregistered_client(std::move(record));
      continue;
    }
    log_message(kLogEvent, record.get(), "Starting new mapper client (%d of %d max) at %s:%d\n",
                registered_client_count() + 1, current_generation()->globals.maxusers, text,
                platform::port_of(peer));
    if (!register_and_start(std::move(record), mapper, threads)) {
      std::this_thread::sleep_for(threads.pause());
    }
  }
}

}  // namespace tarvex
