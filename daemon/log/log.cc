// The main log and the extension log callback.
#include "daemon/log/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "daemon/log/escape.h"
#include "daemon/log/log_state.h"

namespace tarvex {

namespace {

// Only the negative categories listed here have a prefix of their own; every verbosity level, and
// any unlisted value, reads as "Info: ".
const char* category_prefix(int level) {
  switch (level) {
    case kLogSocket:
      return "Socket error: ";
    case kLogSocks:
      return "Socks error: ";
    case kLogFirewall:
      return "Firewall: ";
    case kLogProcess:
      return "Process Error: ";
    case kLogConfig:
      return "Config Error: ";
    case kLogControl:
      return "Control Error: ";
    case kLogMapper:
      return "Mapper Error: ";
    default:
      return "Info: ";
  }
}

// "<time> : <a.b.c.d:port>: " for a client, "<time> : server: " without one.
std::string line_head(const sockaddr_in* peer) {
  // log_vmessage calls this with log_mutex held, so the times are taken in the same order as the
  // lines are written.
  std::string head = log_state::time_text(std::time(nullptr));
  if (!peer) return head + " : server: ";
  const auto* b = reinterpret_cast<const uint8_t*>(&peer->sin_addr.s_addr);
  return head + log_state::format_text(" : <%u.%u.%u.%u:%u>: ", b[0], b[1], b[2], b[3],
                                       static_cast<unsigned>(ntohs(peer->sin_port)));
}

// Callers hold log_mutex, which keeps the lines of different threads apart. The flush makes a line
// show at once even when standard output is a pipe or a file.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void log_message(int level, const sockaddr_in* peer, const char* format, ...) {
  // Tested before the arguments are touched, so that a filtered message costs no formatting.
  if (!log_wanted(level)) return;
  va_list args;
  va_start(args, format);
  log_vmessage(level, peer, format, args);
  va_end(args);
}

void log_message(int level, std::nullptr_t, const char* format, ...) {
  if (!log_wanted(level)) return;
  va_list args;
  va_start(args, format);
  log_vmessage(level, nullptr, format, args);
  va_end(args);
}

// The caller starts and ends args. After the call args is used up and must not be read again
// without a new va_start.
void log_vmessage(int level, const sockaddr_in* peer, const char* format, va_list args) {
  // Repeated from log_message because callers with a va_list of their own come straight here.
  if (!log_wanted(level)) return;
  // Each message is one line: what it quotes from outside cannot add one.
  const std::string text = escape_line(log_state::vformat_text(format, args));
  // Formatting and escaping are finished by now, so other threads wait only for the output itself.
  platform::MutexLock lock(log_state::log_mutex);
  if (log_state::log_closed) return;
  if (log_state::main_log.path().empty()) {
    write_stdout(text);
    return;
  }
  // A message the file does not take is lost; the log file says so on
  // standard error.
  log_state::main_log.append(line_head(peer) + category_prefix(level) + text);
}

// The text is data and not a format, so a percent sign in it is harmless. The result is 0 in every
// case, also when the line is filtered or lost. Null is logged as an empty text.
extern "C" int32_t ext_log(int32_t level, const char* text) {
  if (!log_wanted(level)) return 0;
  // Unlike log_vmessage this escapes a final line feed too: a module that sends "done" with a feed
  // shows as done\x0a, and the one real feed is added below.
  const std::string shown = escape_controls(text ? text : "");
  platform::MutexLock lock(log_state::log_mutex);
  if (log_state::log_closed) return 0;
  if (log_state::main_log.path().empty()) {
    write_stdout("Ext: " + shown + "\n");
    return 0;
  }
  std::string line = log_state::time_text(std::time(nullptr)) +
                     " : Ext: " + (level < 0 ? "Error" : "Info") + ": " + shown + "\n";
  log_state::main_log.append(line);
  return 0;
}

}  // namespace tarvex
