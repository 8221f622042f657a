// Process state of the logs, shared by the writers of this folder.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "daemon/platform/locks.h"

namespace tarvex::log_state {

// The level threshold; read without a lock so that a filtered message costs
// one comparison.
extern std::atomic<int> threshold;

// log_mutex serialises the main log and the extension log; it is the
// innermost lock of the daemon.
extern platform::Mutex log_mutex;
extern bool log_closed GUARDED_BY(log_mutex);

// userlog_mutex serialises the user log; it may be held while log_mutex is
// requested.
extern platform::Mutex userlog_mutex;
extern bool userlog_closed GUARDED_BY(userlog_mutex);

// File names; "" = standard output (main log) or no user log.
std::string main_file();
std::string user_file();

// printf into a string of any length.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_text(const char* format, va_list args);

// Current local time as "%Y-%m-%d %H:%M:%S".
std::string time_text(time_t t);

// Appends text to the file at path (opened and closed for this one write);
// false when the file cannot be opened or written.
bool append_to_file(const std::string& path, const std::string& text);

}  // namespace tarvex::log_state
