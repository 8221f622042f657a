// The main log and the extension log callback.
#include "daemon/log/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>
#include <string_view>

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
std::string line_head(const platform::Endpoint* peer) {
  std::string head = log_state::time_text(std::time(nullptr));
  if (!peer) return head + " : server: ";
  char host[platform::kEndpointTextSize];
  return head +
         log_state::format_text(" : <%s:%u>: ", platform::host_text(*peer, host), peer->port());
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_line(std::string_view line) REQUIRES(log_state::log_mutex) {
  if (log_state::log_closed) return;
  if (log_state::main_log.path().empty()) {
    write_stdout(line);
  } else {
    log_state::main_log.append(line);
  }
}

void write_message(int level, const platform::Endpoint* peer, const char* format, va_list args) {
  // Each message is one line: what it quotes from outside cannot add one.
  const std::string text = escape_line(log_state::vformat_text(format, args));
  platform::MutexLock lock(log_state::log_mutex);
  if (log_state::main_log.path().empty()) return write_line(text);
  // A message the file does not take is lost; the log file says so on
  // standard error.
  write_line(line_head(peer) + category_prefix(level) + text);
}

// A line made without memory, for when there is none: "<time><middle>" and
// the text in a buffer of its own, where a long one is cut and control
// characters are written as '?'. Written to the log, or the text alone to
// standard output as the line would be.
void write_in_place(const char* middle, const char* format, va_list args) {
  char line[1024];
  const time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  size_t at = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &local);
  at += static_cast<size_t>(std::max(0, std::snprintf(line + at, sizeof line - at, "%s", middle)));
  const size_t text_at = std::min(at, sizeof line - 2);
  std::vsnprintf(line + text_at, sizeof line - text_at, format, args);
  size_t end = std::char_traits<char>::length(line);
  if (line[end - 1] != '\n') {
    if (end == sizeof line - 1) --end;
    line[end++] = '\n';
  }
  for (size_t i = text_at; i + 1 < end; ++i)
    if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f) line[i] = '?';
  platform::MutexLock lock(log_state::log_mutex);
  const size_t from = log_state::main_log.path().empty() ? text_at : 0;
  write_line(std::string_view(line + from, end - from));
}

void write_message_in_place(int level, const platform::Endpoint* peer, const char* format,
                            va_list args) {
  char middle[platform::kEndpointTextSize + 32];
  if (peer) {
    char host[platform::kEndpointTextSize];
    std::snprintf(middle, sizeof middle, " : <%s:%u>: %s", platform::host_text(*peer, host),
                  peer->port(), category_prefix(level));
  } else {
    std::snprintf(middle, sizeof middle, " : server: %s", category_prefix(level));
  }
  write_in_place(middle, format, args);
}

void write_ext_in_place(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_in_place(level < 0 ? " : Ext: Error: " : " : Ext: Info: ", format, args);
  va_end(args);
}

void write_ext(int32_t level, const char* text) {
  const std::string shown = escape_controls(text ? text : "");
  platform::MutexLock lock(log_state::log_mutex);
  if (log_state::main_log.path().empty()) return write_line("Ext: " + shown + "\n");
  std::string line = log_state::time_text(std::time(nullptr)) +
                     " : Ext: " + (level < 0 ? "Error" : "Info") + ": " + shown + "\n";
  write_line(line);
}

}  // namespace

void log_message(int level, const platform::Endpoint* peer, const char* format, ...) {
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

void log_vmessage(int level, const platform::Endpoint* peer, const char* format, va_list args) {
  if (!log_wanted(level)) return;
  // A log call never throws: every error path logs, also one that memory
  // shortage took.
  va_list copy;
  va_copy(copy, args);
  try {
    write_message(level, peer, format, args);
  } catch (const std::bad_alloc&) {
    write_message_in_place(level, peer, format, copy);
  }
  va_end(copy);
}

extern "C" int32_t ext_log(int32_t level, const char* text) {
  if (!log_wanted(level)) return 0;
  // Never throws into a module.
  try {
    write_ext(level, text);
  } catch (const std::bad_alloc&) {
    write_ext_in_place(level, "%s", text ? text : "");
  }
  return 0;
}

}  // namespace tarvex
