// The main log, the extension log callback, the user log and socket error texts.
//
// Made in log.cc (the lines), log_state.cc (the levels and the files),
// user_log.cc (the user log), socket_errors.cc (the error texts) and
// address_pair.cc (the address pair of LIST and the log).
#pragma once

#include <netinet/in.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "daemon/platform/endpoint.h"

namespace tarvex {

// Error categories (always written) and the verbosity levels.
enum LogLevel : int {
  kLogSocket = -1,
  kLogSocks = -2,
  kLogFirewall = -3,
  kLogProcess = -4,
  kLogConfig = -5,
  kLogControl = -6,
  kLogMapper = -7,
  // Verbosity: written when not above the threshold.
  kLogAlways = 0,    // start-up results that always show
  kLogCleanup = 1,   // the start of the clean-up
  kLogEvent = 2,     // main events: threads started, requests, connections
  kLogDetail = 3,    // protocol details such as a request's version and addresses
  kLogNotable = 4,   // notable outcomes: no User entry, a listener stopped, BIND results
  kLogUpstream = 5,  // upstream negotiation details
  kLogStep = 6,      // low-level steps such as each receive and bind
  kLogCheck = 8,     // relay sockets, re-read results, rule checks
  kLogTrace = 9,     // internal traces: lock requests, rsa calls, method lists
  kLogData = 10,     // every relayed block, the user names clients give
};

// Writes one message: level filter first, then under the log mutex to the
// main log file or to standard output. The file is kept open and flushed
// after each line; each configuration load opens it anew, and one that could
// not be opened is tried again at the next message. peer is the client's
// address for the line head, or null for a server line.
void log_message(int level, const platform::Endpoint* peer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A server line; also what a bare nullptr chooses where the session layer
// adds its overload for a client record.
void log_message(int level, std::nullptr_t, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_vmessage(int level, const platform::Endpoint* peer, const char* format, va_list args);

// The callback handed to extension modules: text written unformatted.
extern "C" int32_t ext_log(int32_t level, const char* text);

// Appends one finished client's line to the user log; 0 when written or when
// no user log is configured, 1 otherwise (logged with peer).
[[nodiscard]] int write_user_log_line(const platform::Endpoint& peer, const std::string& line);

// Text for a socket error code (10000 + n).
const char* socket_error_text(int code);
// Text for the calling thread's last socket error.
const char* last_socket_error_text();
// The level for the line of a failed wait: a socket error, or, when the
// socket was cancelled (the daemon's own doing: its end, a re-read, a KILL),
// a notable outcome that is no error.
int failed_wait_level();

// "a.b.c.d:port -> e.f.g.h:port" into buf (at least kAddressPairSize
// bytes); an IPv6 address is written "[addr]:port". Returns buf.
constexpr size_t kAddressPairSize = 2 * platform::kEndpointTextSize + 4;
char* format_address_pair(const platform::Endpoint& first, const platform::Endpoint& second,
                          char* buf);

// Process state set by each configuration load.
void log_set_threshold(int level);
int log_threshold();
// Whether a message of the level is written now: for a caller whose
// arguments cost something to make (addresses in dotted form, locks).
bool log_wanted(int level);
void log_set_main_file(const std::string& path);  // "" = standard output
void log_set_user_file(const std::string& path);  // "" = no user log
std::string log_main_file();
// Closes both logs and opens them again under their names, as a load does,
// without reading the configuration (SIGUSR1, for log rotation).
void log_reopen_files();
// Whether a user log is configured, read without its lock, so that a client
// that ends makes its line only when there is a log to take it.
bool user_log_configured();
// Called by the termination clean-up: later messages are dropped.
void log_close();
// Closes the user log's mutex: later write_user_log calls report the failed
// request and give 1.
void user_log_close();

// Local time as "%Y-%m-%d %H:%M:%S", as both logs write it.
std::string log_time_text(time_t t);

}  // namespace tarvex
