// The TCP mapper: the accept loop with its address check, and one thread per
// client for the optional login exchange, the destination and the relay.
#include <chrono>
#include <memory>
#include <new>

#include "daemon/config/generation.h"
#include "daemon/listen/accepted_client.h"
#include "daemon/listen/acceptors.h"
#include "daemon/listen/proxy_intake.h"
#include "daemon/log/log.h"
#include "daemon/mapper/dest_connect.h"
#include "daemon/mapper/login.h"
#include "daemon/mapper/registry.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/relay/relay.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/client_registry.h"
#include "daemon/session/socket_guard.h"

namespace tarvex {

namespace {

// The whole login exchange of a mapper without timeout may last this long;
// the relay after it has no limit.
constexpr int32_t kDefaultExchangeMs = 30000;

// The end of a client, on the thread where its relay ended.
void finish_mapper_client(std::unique_ptr<ClientRecord> record,
                          const std::shared_ptr<RunningMapper>& mapper) {
  ClientRecord& client = *record;
  log_message(kLogStep, &client, "Doing shutdown\n");
  if (client_list_remove(&client, mapper->clients) != 0)
    log_message(kLogProcess, &client, "Can't remove client from mapper client list...\n");
  end_client(std::move(record));
  client_finished();
  log_message(kLogTrace, nullptr, "Shutdown completed\n");
}

// record is null on return when its relay was parked: it ends elsewhere.
void serve_mapper_client(std::unique_ptr<ClientRecord>& record,
                         const std::shared_ptr<RunningMapper>& mapper) {
  ClientRecord& client = *record;
  const int32_t limit = client.timeout_ms >= 0 ? client.timeout_ms : kDefaultExchangeMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  client.buffer = std::make_unique_for_overwrite<uint8_t[]>(kClientBufferSize);
  client.buffer_size = kClientBufferSize;
  if (mapper_login(client, deadline) != 0) {
    log_message(kLogMapper, &client, "Failed select dest\n");
  } else if (connect_mapper_dest(client) != 0) {
    log_message(kLogMapper, &client, "Failed to connect to dest\n");
  } else {
    // The end of a parked relay holds the mapper; a relay that never parks
    // needs none, and the client pays for no copy of it.
    ClientFinish finish;
    if (client.park_idle_ms > 0)
      finish = [mapper](std::unique_ptr<ClientRecord> r) {
        finish_mapper_client(std::move(r), mapper);
      };
    tcp_relay(record, finish);
  }
}

void mapper_client_thread(std::unique_ptr<ClientRecord> record,
                          const std::shared_ptr<RunningMapper>& mapper) {
  // Memory that runs out ends this client alone, as any other end.
  try {
    serve_mapper_client(record, mapper);
  } catch (const std::bad_alloc&) {
    log_message(kLogProcess, record.get(), "Not enough memory for this client, so close it\n");
  }
  if (record) finish_mapper_client(std::move(record), mapper);
}

// A connection, on the thread that accepted it.
void serve(Acceptors& set, const std::shared_ptr<RunningMapper>& mapper, SharedRefusals& refusals,
           int fd, const platform::Endpoint& from, bool no_spare) {
  refusals.summary_if_held();
  const std::shared_ptr<const MapperEntry> entry = mapper->entry();
  // Closed unless the client is entered: the address check may look names
  // up, which memory running out can end.
  SocketGuard accepted(fd);
  auto record = make_client_record();
  platform::Endpoint peer = from;
  record->client_addr = peer;
  record->mapper_entry = entry;
  record->timeout_ms = entry->timeout;  // none: every wait without limit
  record->client_shutdown = entry->shutdown;
  {
    platform::MutexLock lock(record->state_mutex);
    record->state.kind = kKindTcpMap;
    record->state.next_server = pin(entry, entry->nextsocks);
    record->state.handler = entry->handler;
  }
  // A balancer's connection names its client first, within the Global
  // timeout; the mapper's ip list then judges that client.
  if (from_balancer(peer, entry->proxy_ranges)) {
    const int32_t header_ms = current_generation()->globals.timeout;
    if (!take_proxied_client(set, refusals, kLogMapper, header_ms, fd, *record)) return;
    peer = record->client_addr;
  }
  if (mapper_admits(*entry, peer) != 0) {
    {
      platform::MutexLock lock(refusals.mutex);
      char text[platform::kEndpointTextSize];
      if (refusals.shown(set))
        log_message(kLogMapper, record.get(), "Client ip %s not allowed\n",
                    platform::address_text(peer, text));
    }
    return;
  }
  if (!ext_functions_fit(*record, platform::Endpoint())) return;
  record->set_socket(record->client_socket, accepted.release());
  if (register_accepted_client(set, record, mapper->clients, refusals, "mapper client", no_spare))
    mapper_client_thread(std::move(record), mapper);
}

}  // namespace

void mapper_accept_loop(const std::shared_ptr<RunningMapper>& mapper) {
  auto refusals = std::make_shared<SharedRefusals>();
  auto set = std::make_shared<Acceptors>(
      mapper->socket->get(), "Accept() in mapper thread: %s\n",
      [mapper, refusals](Acceptors& set, int fd, const platform::Endpoint& peer, bool no_spare) {
        serve(set, mapper, *refusals, fd, peer, no_spare);
      });
  set->start();  // run() tries again when it failed
  if (!set->run([&refusals] { return refusals->summary(); })) {
    // The accept that ended the mapper was cancelled: by the daemon itself,
    // for a re-read or the end, which is no error.
    platform::set_sock_errno(platform::kSockEINTR);
    log_message(kLogNotable, nullptr, "Accept() in mapper thread: %s\n", last_socket_error_text());
  }
  refusals->summary(true);
}

}  // namespace tarvex
