// The user log: one line per finished client with its traffic counts.
#include <cstdio>
#include <ctime>

#include "daemon/log/log.h"
#include "daemon/log/log_state.h"
#include "daemon/platform/net.h"
#include "daemon/socks/client_record.h"

namespace tarvex {

namespace {

// What requesting a closed mutex reports (OS/2 ERROR_INVALID_HANDLE).
constexpr int kInvalidHandle = 6;

const char* kind_word(uint8_t kind) {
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

}  // namespace

std::string user_log_line(const ClientRecord& c, time_t now) {
  char addr[16];
  platform::ipv4_text(c.client_addr.sin_addr.s_addr, addr);
  const char* user = c.user_name && !c.user_name->empty() ? c.user_name->c_str() : "-";
  return log_state::format_text(
      "%s %s:%u %s %s %s %u %llu %llu\n", log_state::time_text(c.start_time).c_str(), addr,
      static_cast<unsigned>(ntohs(c.client_addr.sin_port)), c.accepted ? "ok" : "err",
      kind_word(c.kind), user, static_cast<unsigned>(now - c.start_time),
      static_cast<unsigned long long>(c.bytes_in), static_cast<unsigned long long>(c.bytes_out));
}

int write_user_log(const ClientRecord& client) {
  const std::string path = log_state::user_file();
  if (path.empty()) return 0;
  std::lock_guard lock(log_state::userlog_mutex);
  if (log_state::userlog_closed) {
    log_message(kLogProcess, &client, "DosRequestMutexSem in client log failed with %d\n",
                kInvalidHandle);
    return 1;
  }
  if (!log_state::append_to_file(path, user_log_line(client, std::time(nullptr)))) {
    log_message(kLogProcess, &client, "Can't open client logfile\n");
    return 1;
  }
  return 0;
}

}  // namespace tarvex
