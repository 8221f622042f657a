// The life of a client record, SOCKS or mapper: made with the running
// defaults, ended with its shutdown functions, user log line and sockets.
#include "daemon/session/client_end.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/config/model.h"
#include "daemon/log/escape.h"
#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

const char* kind_word(ClientKind kind) {
  switch (kind) {
    case kKindTcpMap:
      return "tcpmap";
    case kKindUdpMap:
      return "udpmap";
    case kKindSocks:
      return "socks";
    case kKindSocks4:
      return "socks4";
    case kKindSocks5:
      return "socks5";
    default:
      return "unknown";
  }
}

// printf into a string of any length (the user name has none).
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1);
  if (n > 0) std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

// The name a client gave, as its user log line shows it. The client chooses
// every byte, so white space, control bytes and the backslash are written as
// \xNN: a name can neither break its line into two nor shift the fields.
std::string user_log_name(const std::optional<std::string>& name) {
  return name && !name->empty() ? escape_field(*name) : "-";
}

}  // namespace

std::unique_ptr<ClientRecord> make_client_record() {
  auto record = std::make_unique<ClientRecord>();
  const std::shared_ptr<const Generation> g = current_generation();
  record->timeout_ms = g->globals.timeout;
  record->fin_timeout_ms = g->globals.fintimeout;
  record->keepalive_s = g->globals.keepalive;
  record->park_idle_ms = g->globals.parkidle;
  record->ipv6 = g->globals.ipv6;
  record->start_time = std::time(nullptr);
  return record;
}

std::string user_log_line(const ClientRecord& c, time_t now) {
  char addr[platform::kEndpointTextSize];
  platform::host_text(c.client_addr, addr);
  const std::string user = user_log_name(c.own().user_name);
  return format_text("%s %s:%u %s %s %s %u %llu %llu\n", log_time_text(c.start_time).c_str(), addr,
                     c.client_addr.port(), c.accepted ? "ok" : "err", kind_word(c.own().kind),
                     user.c_str(), static_cast<unsigned>(now - c.start_time),
                     static_cast<unsigned long long>(c.bytes_in),
                     static_cast<unsigned long long>(c.bytes_out));
}

int write_user_log(const ClientRecord& client) {
  if (!user_log_configured()) return 0;
  return write_user_log_line(client.client_addr, user_log_line(client, std::time(nullptr)));
}

void end_client(std::unique_ptr<ClientRecord> record) {
  ClientRecord& r = *record;
  if (r.upstream_auth_session != 0 && r.upstream_shutdown) {
    int32_t rc = r.upstream_shutdown(r.upstream_auth_session);
    if (rc != 0) {
      log_message(kLogEvent, &r, "shutdown function for socks client completed with error %d\n",
                  rc);
    }
  }
  if (r.auth_session != 0 && r.client_shutdown) {
    int32_t rc = r.client_shutdown(r.auth_session);
    if (rc != 0) log_message(kLogEvent, &r, "shutdown function completed with error %d\n", rc);
  }
  int written = 1;
  try {
    written = write_user_log(r);
  } catch (const std::bad_alloc&) {
    // No memory for the line: not written, as a file that fails.
  }
  if (written != 0) log_message(kLogProcess, &r, "Can't write to client log file\n");
  // A UDP mapper client's socket is the mapper's own.
  const bool shared_socket = r.mapper_entry && !r.mapper_entry->is_tcp;
  if (shared_socket)
    r.forget_socket(r.client_socket);
  else
    r.close_socket(r.client_socket);
  r.close_socket(r.remote_socket);
  r.close_socket(r.udp_socket);
  r.close_socket(r.peer_udp_socket);
  r.buffer.reset();
  r.buffer_size = 0;
}

void release_unregistered_client(std::unique_ptr<ClientRecord> record) {
  record->close_socket(record->client_socket);
}

}  // namespace tarvex
