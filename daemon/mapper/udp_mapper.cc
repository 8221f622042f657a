// The UDP mapper: datagrams from the senders to the destination, each sender
// a client of its own with a socket and a thread for the answers.
#include <functional>
#include <list>
#include <memory>
#include <new>

#include "daemon/config/generation.h"
#include "daemon/listen/refusal_log.h"
#include "daemon/listen/shortage.h"
#include "daemon/listen/sockets.h"
#include "daemon/log/log.h"
#include "daemon/mapper/dest_connect.h"
#include "daemon/mapper/registry.h"
#include "daemon/mapper/udp_client.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/net.h"
#include "daemon/platform/thread.h"
#include "daemon/relay/relay.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_log.h"
#include "daemon/session/wire_io.h"
#include "daemon/upstream/upstream.h"

namespace tarvex {

namespace {

std::shared_ptr<UdpClient> find_udp_client(RunningMapper& mapper,
                                           const platform::Endpoint& source) {
  platform::MutexLock lock(mapper.clients.mutex);
  for (const std::shared_ptr<UdpClient>& c : mapper.udp_clients) {
    if (same_endpoint(c->record->client_addr, source)) return c;
  }
  return nullptr;
}

// The record of a new sender, its destination looked up; null when the
// sender has no group or the destination does not resolve.
std::unique_ptr<ClientRecord> make_udp_record(const RunningMapper& mapper,
                                              const platform::Endpoint& source) {
  const std::shared_ptr<const MapperEntry> entry = mapper.entry();
  auto record = make_client_record();
  // The mapper's socket, not the record's own: its end forgets it.
  record->set_socket(record->client_socket, mapper.socket->get());
  record->client_addr = source;
  record->mapper_entry = entry;
  record->timeout_ms = entry->timeout;
  {
    platform::MutexLock lock(record->state_mutex);
    record->state.kind = kKindUdpMap;
    record->state.next_server = pin(entry, entry->nextsocks);
    record->state.handler = entry->handler;
  }
  if (!ext_functions_fit(*record, platform::Endpoint())) return nullptr;
  record->buffer_size = kUdpBufferSize;
  record->buffer = std::make_unique_for_overwrite<uint8_t[]>(kUdpBufferSize);
  const DestGroup* group = nullptr;
  platform::Endpoint dest{};
  if (select_dest_group(*record, &group) != 0 || group->dests.empty() ||
      resolve_dest_host(group->dests.front(), &dest, record->ipv6) != 0 ||
      !ext_functions_fit(*record, dest))
    return nullptr;
  record->mapper_target = group;
  {
    platform::MutexLock lock(record->state_mutex);
    record->state.dest_addr = dest;
    record->state.mapper_dest_addr = std::make_unique<platform::Endpoint>(dest);
  }
  return record;
}

// The client's own way to the destination: a UDP socket, and with a next
// server its association there. A stop meanwhile cancels the association.
bool open_way(RunningMapper& mapper, ClientRecord& record) {
  if (!record.own().next_server) {
    const bool ipv6 = record.own().mapper_dest_addr && record.own().mapper_dest_addr->is_ipv6();
    int fd =
        open_udp_socket(ipv6 ? platform::Endpoint::ipv6({}, 0) : platform::Endpoint::ipv4(0, 0));
    record.set_socket(record.udp_socket, fd);
    return fd >= 0;
  }
  {
    platform::MutexLock lock(mapper.clients.mutex);
    mapper.pending = &record;
    // A stop that came just before found nothing pending, but it has
    // cancelled the mapper's socket first.
    if (platform::is_cancelled(mapper.socket->get())) record.cancel_sockets();
  }
  platform::Endpoint relay_side{};
  uint8_t rc = upstream_udp_associate(record, &relay_side);
  platform::MutexLock lock(mapper.clients.mutex);
  mapper.pending = nullptr;
  if (rc != 0) return false;
  record.set_dest_addr(relay_side);
  return true;
}

// Whether the lines of a refused sender are written: every datagram of a
// sender that is not a client is refused again, and one that keeps sending,
// or changes its source port each time, must not fill the log.
bool shown(RefusalLog& refusals) { return refusals.refused(RefusalLog::Clock::now()); }

// local: the address the sender's first datagram was sent to, from which its
// answers go (0: the system chooses).
std::shared_ptr<UdpClient> make_udp_client(const std::shared_ptr<RunningMapper>& mapper,
                                           const platform::Endpoint& source,
                                           const platform::Endpoint& local, RefusalLog& refusals) {
  // A full table is a normal state: the sender's datagram is dropped, the
  // mapper and its clients go on.
  const int32_t limit = current_generation()->globals.maxusers;
  if (limit > 0 && registered_client_count() >= limit) {
    if (shown(refusals)) log_message(kLogProcess, &source, "Too many clients\n");
    return nullptr;
  }
  auto client = std::make_shared<UdpClient>();
  client->mapper_socket = mapper->socket;
  client->answer_from = local;
  client->record = make_udp_record(*mapper, source);
  if (!client->record || !open_way(*mapper, *client->record)) {
    // As for a client made: the new sender first, then why it is none.
    if (shown(refusals)) {
      log_message(kLogEvent, nullptr, "New udp mapper client\n");
      log_message(kLogMapper, nullptr, "Unknown error in UDP Mapper\n");
    }
    return nullptr;
  }
  ClientRecord* raw = client->record.get();
  // What the entry and the thread need is made before the client is listed,
  // so that memory running out never leaves it half entered.
  std::list<std::shared_ptr<UdpClient>> entry{client};
  std::function<void()> body = [client, mapper] { udp_client_thread(client, mapper); };
  platform::MutexLock lock(mapper->clients.mutex);
  const int32_t id = platform::next_thread_id();
  // Registered before its thread starts: the thread can never leave the
  // lists before it was entered, and a refused client needs no thread.
  const AddResult added = client_list_enter(raw, id, mapper->clients);
  if (added != AddResult::kEntered) {
    if (shown(refusals)) {
      if (added == AddResult::kFull) log_message(kLogProcess, raw, "Too many clients\n");
      log_message(kLogProcess, raw, "Cant add to clients list\n");
    }
    return nullptr;
  }
  client->listed = true;
  mapper->udp_clients.splice(mapper->udp_clients.begin(), entry);
  platform::ThreadHandle handle;
  if (platform::start_thread(std::move(body), false, &handle, id) != 0) {
    if (shown(refusals)) log_message(kLogMapper, raw, "Failed to start udp mapper thread\n");
    leave_udp_client(*mapper, client, false);
    return nullptr;
  }
  return client;
}

// A new client for a sender; null when it cannot be made, its datagram
// dropped. Memory that runs out refuses the sender alone.
std::shared_ptr<UdpClient> new_udp_client(const std::shared_ptr<RunningMapper>& mapper,
                                          const platform::Endpoint& source,
                                          const platform::Endpoint& local, RefusalLog& refusals) {
  try {
    return make_udp_client(mapper, source, local, refusals);
  } catch (const std::bad_alloc&) {
    if (shown(refusals))
      log_message(kLogProcess, &source, "Not enough memory for a new udp mapper client\n");
    return nullptr;
  }
}

// Runs an upstream coder on a datagram outside the record's buffer (the
// client's thread uses that one); false when it fails.
bool encode(const ClientRecord& c, uint8_t* buf, int32_t* len) {
  if (!c.upstream_coder) return true;
  return c.upstream_coder(c.upstream_auth_session, c.client_addr.as_ipv4(),
                          c.own().mapper_dest_addr->as_ipv4(), buf, len, 1) == 0 &&
         *len >= 0 && *len <= kUdpBufferSize;
}

// One datagram from the client towards its destination; false ends the
// client.
bool forward(ClientRecord& c, uint8_t* buf, int32_t len) {
  int32_t verdict =
      c.own().handler(c.auth_session, c.client_socket, c.udp_socket, c.client_addr.as_ipv4(),
                      c.own().dest_addr.as_ipv4(), buf, &len, 0, 0);
  if (verdict == TARVEX_HANDLER_END) return false;
  if (verdict != TARVEX_HANDLER_FORWARD) return true;
  if (len < 0 || len > kUdpBufferSize - kUdpRoom) return false;
  char pair[kAddressPairSize];
  log_message(kLogStep, &c, "Sending UDP %s\n",
              format_address_pair(c.own().dest_addr, *c.own().mapper_dest_addr, pair));
  const platform::Endpoint* to = &c.own().dest_addr;
  if (c.own().next_server) {
    platform::Endpoint inner = *c.own().mapper_dest_addr;
    if (socks5_udp_header(&c, buf, &len, &inner, kUdpWrap) != 0) {
      log_message(kLogEvent, &c, "UDP datagram of %d bytes too long for the next server, dropped\n",
                  len);
      return true;
    }
    if (!encode(c, buf, &len)) {
      log_message(kLogMapper, &c,
                  "Failed to encode packet for remote socks client. Deleting client");
      return false;
    }
    to = c.upstream_udp_relay.get();
  }
  c.bytes_out += static_cast<uint64_t>(len);
  if (platform::sock_sendto(c.udp_socket, buf, static_cast<size_t>(len), *to) < 0) {
    log_message(kLogSocket, &c, "sendto()1 error %s. Shutdown client\n", last_socket_error_text());
    return false;
  }
  return true;
}

// What the mapper's thread logs in its own time: the refused senders and the
// sockets that senders could not have, a few a second, the rest summed up.
struct HeldLines {
  RefusalLog refusals;
  DescriptorShortage descriptors;

  // Writes what is due; the milliseconds until more is, or -1.
  int due() {
    log_refusal_summary(refusals);
    const int refused = refusals.ms_until_summary(RefusalLog::Clock::now());
    const int short_of = descriptors.tick();
    return refused < 0 ? short_of : (short_of < 0 ? refused : std::min(refused, short_of));
  }
};

// Waits up to timeout_ms for a datagram on sock, and meanwhile writes the
// held lines once they are due; as wait_readable.
int wait_for_datagram(int sock, int timeout_ms, HeldLines& held) {
  for (;;) {
    const int due = held.due();
    const bool summary_first = due >= 0 && (timeout_ms < 0 || due < timeout_ms);
    bool ready[1] = {false};
    const int r = platform::wait_readable({&sock, 1}, summary_first ? due : timeout_ms, ready);
    if (r != 0 || !summary_first) return r;
    if (timeout_ms >= 0) timeout_ms -= due;
  }
}

// Whether the mapper's socket is bound to the any-address and so must learn,
// with each datagram, the address it was sent to: an answer from any other
// address is not taken for one by the sender. (open_udp_socket set it before
// the bind already; asked again here, a failure is logged.)
bool wants_local_address(int sock, const MapperEntry& entry) {
  if (!entry.bind_addr.address_is_zero()) return false;
  if (platform::sock_want_local_address(sock, entry.bind_addr.family()) == 0) return true;
  log_message(kLogSocket, nullptr, "setsockopt() error %s\n", last_socket_error_text());
  return false;
}

// The client of a datagram's source, made when the source is new and
// admitted (local: the address the datagram was sent to); null when none.
std::shared_ptr<UdpClient> client_of(const std::shared_ptr<RunningMapper>& mapper,
                                     const platform::Endpoint& source,
                                     const platform::Endpoint& local, RefusalLog& refusals) {
  std::shared_ptr<UdpClient> client = find_udp_client(*mapper, source);
  if (client) return client;
  if (mapper_admits(*mapper->entry(), source) != 0) {
    if (shown(refusals)) {
      char text[platform::kEndpointTextSize];
      log_message(kLogMapper, nullptr, "Client ip %s not allowed\n",
                  platform::address_text(source, text));
    }
    return nullptr;
  }
  client = new_udp_client(mapper, source, local, refusals);
  if (client) log_message(kLogEvent, nullptr, "New udp mapper client\n");
  return client;
}

void datagram_loop(const std::shared_ptr<RunningMapper>& mapper, HeldLines& held) {
  RefusalLog& refusals = held.refusals;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kUdpBufferSize);
  const int sock = mapper->socket->get();
  // A kept mapper keeps its address across re-reads too.
  const bool on_any = wants_local_address(sock, *mapper->entry());
  for (;;) {
    // The entry is taken afresh for each datagram, and not held while
    // waiting: a re-read that keeps the mapper hands it a new one.
    int r = wait_for_datagram(sock, mapper->entry()->timeout, held);
    if (r < 0) {
      log_message(failed_wait_level(), nullptr, "select() error %s\n", last_socket_error_text());
      return;
    }
    if (r == 0) continue;
    platform::Endpoint source{};
    platform::Endpoint local;
    const size_t room = kUdpBufferSize - kUdpRoom;
    ssize_t n = on_any ? platform::sock_recvfrom_local(sock, buffer.get(), room, &source, &local)
                       : platform::sock_recvfrom(sock, buffer.get(), room, &source);
    if (n < 0) {
      log_message(kLogSocket, nullptr, "recvfrom() error %s\n", last_socket_error_text());
      return;
    }
    log_refusal_summary(refusals);
    // An empty datagram is a datagram: relayed like any other.
    std::shared_ptr<UdpClient> client = client_of(mapper, source, local, refusals);
    if (!client) continue;
    if (!forward(*client->record, buffer.get(), static_cast<int32_t>(n)))
      leave_udp_client(*mapper, client, true);
  }
}

}  // namespace

void udp_mapper_loop(const std::shared_ptr<RunningMapper>& mapper) {
  // Senders refused by this mapper, and the sockets new senders could not
  // have, whose new clients this thread makes: a few a second in full, the
  // rest summed.
  HeldLines held;
  {
    ServingFor serving(&held.descriptors);
    datagram_loop(mapper, held);
  }
  log_refusal_summary(held.refusals, true);
  held.descriptors.flush();
}

}  // namespace tarvex
