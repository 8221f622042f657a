// The user log: one line per finished client with its traffic counts.
#include <ctime>

#include "daemon/log/escape.h"
#include "daemon/log/log.h"
#include "daemon/log/log_state.h"

namespace tarvex {

namespace {

// What requesting a closed mutex reports (OS/2 ERROR_INVALID_HANDLE).
constexpr int kInvalidHandle = 6;

}  // namespace

std::string log_time_text(time_t t) { return log_state::time_text(t); }

int write_user_log_line(const platform::Endpoint& peer, const std::string& line) {
  // The user name comes from the client: it must not be able to forge a line.
  const std::string shown = escape_line(line);
  platform::MutexLock lock(log_state::userlog_mutex);
  if (log_state::user_log.path().empty()) return 0;
  if (log_state::userlog_closed) {
    log_message(kLogProcess, &peer, "DosRequestMutexSem in client log failed with %d\n",
                kInvalidHandle);
    return 1;
  }
  if (!log_state::user_log.append(shown)) {
    log_message(kLogProcess, &peer, "Can't open client logfile\n");
    return 1;
  }
  return 0;
}

}  // namespace tarvex
