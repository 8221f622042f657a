// The life of one SOCKS client: its record, its set-up, its thread and its end.
#include "daemon/socks/client.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <new>

#include "daemon/access/host_match.h"
#include "daemon/access/negotiate.h"
#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/relay/relay.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/wire_reader.h"
#include "daemon/socks/request.h"

namespace tarvex {

namespace {

enum class Setup { kFixed, kNotFound, kNoMethod };

// The entry's method: its auth, or what its dynauth function says; false
// when the function fails, or cannot be given the client's address (as a
// module handler cannot).
bool entry_method(ClientRecord& client, const UserEntry& entry, uint8_t* method) {
  *method = entry.auth;
  if (entry.dynauth) {
    const sockaddr_in* addr = ext_client_address(client, "dynauth");
    if (!addr) return false;
    if (entry.dynauth(addr, method) != 0) {
      log_message(kLogSocks, &client, "Cant receive auth method from dynamic auth\n");
      return false;
    }
  }
  return !entry.handler.module || ext_client_address(client, "handler");
}

// The entry covering the client, taken from the generation in force, and the
// method it gives. The entry is published together with the method and the
// handler, so that the re-read's check (which skips clients without an entry)
// never compares a new entry with a method not yet fixed. When a re-read
// publishes a new generation meanwhile, the lookup is made again, so that its
// check cannot miss the client.
Setup fix_user_entry(ClientRecord& client) {
  for (;;) {
    std::shared_ptr<const Generation> gen = current_generation();
    const UserEntry* entry = select_user_entry(client, gen->users);
    if (entry) {
      uint8_t method = 0;
      if (!entry_method(client, *entry, &method)) return Setup::kNoMethod;
      platform::MutexLock lock(client.state_mutex);
      client.set_user_entry_locked(pin(gen, entry));
      client.state.auth_method = method;
      client.state.handler = entry->handler;
      client.state.command = kCmdNone;
    }
    if (gen == current_generation()) return entry ? Setup::kFixed : Setup::kNotFound;
  }
}

int run_version(ClientRecord& client, WireReader& reader) {
  uint8_t version = reader.data()[0];
  constexpr uint8_t k5 = version_byte(SocksVersion::k5), k4 = version_byte(SocksVersion::k4);
  if (version == k5 || version == k4) {
    log_message(kLogDetail, &client, "Protocol %d\n", version);
    DenyProto denied = DenyProto::kNone;
    {
      // The kind and the entry that judges it are taken together: a re-read
      // either sees the kind and checks it against its new entry, or has
      // replaced the entry before, and its denyproto is the one read here.
      platform::MutexLock lock(client.state_mutex);
      client.state.kind = version == k5 ? kKindSocks5 : kKindSocks4;
      denied = client.user_entry_locked()->denyproto;
    }
    if (denies_version(denied, version)) {
      // Said, so that a refused client is never a mystery in the log.
      log_message(kLogFirewall, &client, "SOCKS%d refused for this client by denyproto socks%d\n",
                  version, version);
      return 1;
    }
    return version == k5 ? socks5_request(client, reader) : socks4_request(client, reader);
  }
  log_message(kLogSocks, &client, "Wrong protocol version %x\n", version);
  // A balancer that proxyips leaves out: its header is refused as any
  // other first byte, and said so where headers are expected at all.
  if ((version == 'P' || version == '\r') && !current_generation()->globals.proxy_ranges.empty())
    log_message(kLogSocks, &client,
                "A PROXY header is taken only from the addresses of proxyips\n");
  return 1;
}

// Set while client buffers cannot be had, so that an episode of memory
// shortage is reported once, not once for every client it closes.
std::atomic<bool> g_buffer_shortage{false};

bool allocate_buffer(ClientRecord& client) {
  client.buffer.reset(new (std::nothrow) uint8_t[kClientBufferSize]);
  if (!client.buffer) {
    if (!g_buffer_shortage.exchange(true)) {
      log_message(kLogProcess, &client, "Not enough memory for a client buffer\n");
    }
    return false;
  }
  client.buffer_size = kClientBufferSize;
  if (g_buffer_shortage.load(std::memory_order_relaxed) && g_buffer_shortage.exchange(false)) {
    log_message(kLogEvent, &client, "Client buffers can be had again\n");
  }
  return true;
}

}  // namespace

int client_setup(ClientRecord& client) {
  log_message(kLogTrace, &client, "Configuring client on sock %d\n", client.client_socket.load());
  if (client.client_socket < 0) return 1;
  // Until its request is answered a client has the Global time-out in all,
  // however it spends it (silent, or a byte now and then); the User entry's
  // time-out, none included, rules the relay after that.
  // A balancer's client has it from the accept on, its PROXY header included.
  const auto deadline = client.handshake_deadline.value_or(
      std::chrono::steady_clock::now() + std::chrono::milliseconds(client.timeout_ms));
  Setup setup = fix_user_entry(client);
  if (setup == Setup::kNotFound) {
    log_message(kLogNotable, &client, "Client not found. Shutdown client\n");
    return 1;
  }
  if (setup != Setup::kFixed) return 1;
  std::shared_ptr<const UserEntry> entry = client.get_user_entry();
  client.timeout_ms = entry->timeout;
  client.client_shutdown = entry->shutdown;
  if (!allocate_buffer(client)) return 1;
  WireReader reader(client, client.client_socket, client_reader_mode(client.own().auth_method));
  reader.set_deadline(deadline);
  if (!reader.fill(2)) {
    log_message(kLogSocket, &client, "Cant recv enouph adat from socket\n");
    return 1;
  }
  return run_version(client, reader);
}

namespace {

// The end of a client, on the thread where its relay ended.
void finish_client(std::unique_ptr<ClientRecord> record) {
  if (client_list_remove(record.get(), socks_client_list()) != 0) {
    log_message(kLogProcess, record.get(), "Can't remove client from client list...\n");
  }
  end_client(std::move(record));
  client_finished();
}

// record is null on return when its relay was parked: it ends elsewhere.
void serve_client(std::unique_ptr<ClientRecord>& record) {
  ClientRecord& client = *record;
  if (client_setup(client) != 0) return;
  client.accepted = true;
  if (client.own().command == kCmdConnect || client.own().command == kCmdBind) {
    log_message(kLogEvent, &client, "Starting tcp thread\n");
    tcp_relay(record, finish_client);
  } else if (client.own().command == kCmdUdpAssociate) {
    log_message(kLogEvent, &client, "Starting udp thread\n");
    udp_relay(client);
  } else {
    log_message(kLogSocks, &client, "Unknown request\n");
  }
}

}  // namespace

void client_thread(std::unique_ptr<ClientRecord> record) {
  // A fault in a client thread (a bad pointer) ends the whole process on this
  // system; memory that runs out ends only this client, which leaves the list
  // and ends as any other.
  try {
    serve_client(record);
  } catch (const std::bad_alloc&) {
    log_message(kLogProcess, record.get(), "Not enough memory for this client, so close it\n");
  }
  if (record) finish_client(std::move(record));
}

}  // namespace tarvex
