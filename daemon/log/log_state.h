// Process state of the logs, shared by the writers of this folder.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "daemon/platform/locks.h"

namespace tarvex::log_state {

// The level threshold; read without a lock so that a filtered message costs
// one comparison.
extern std::atomic<int> threshold;

// A log file kept open from one configuration load to the next, so that a
// message never needs a free descriptor. Every load opens it anew by name,
// and so does SIGUSR1, which is what log rotation relies on: after a rename
// and SIGUSR1 (or a re-read), lines go to the new file. The owner's mutex
// guards it.
class LogFile {
 public:
  explicit LogFile(const char* what) : what_(what) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Closes the file and opens path ("" = none).
  void reopen(const std::string& path);
  // Appends text and flushes it; a file whose open failed is tried again.
  // false when it could not be written. The first failure after a success
  // is said on standard error, since the log itself cannot say it.
  bool append(std::string_view text);
  void close();
  const std::string& path() const { return path_; }

 private:
  // Opens path_ (a link is followed only where nobody else could have
  // planted it); false, said, when it cannot be.
  bool open();
  // Says why the file failed, once until a write succeeds again.
  void failed(const std::string& why);
  const char* what_;
  std::string path_;
  std::FILE* file_ = nullptr;
  bool failing_ = false;  // a failure was said and no write succeeded since
};

// log_mutex serialises the main log and the extension log; it is the
// innermost lock of the daemon.
extern platform::Mutex log_mutex;
extern bool log_closed GUARDED_BY(log_mutex);
extern LogFile main_log GUARDED_BY(log_mutex);  // no path = standard output

// userlog_mutex serialises the user log; it may be held while log_mutex is
// requested.
extern platform::Mutex userlog_mutex;
extern bool userlog_closed GUARDED_BY(userlog_mutex);
extern LogFile user_log GUARDED_BY(userlog_mutex);  // no path = no user log
// Whether user_log has a path, for a look without the lock.
extern std::atomic<bool> user_log_named;

// printf into a string of any length.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_text(const char* format, va_list args);

// Current local time as "%Y-%m-%d %H:%M:%S".
std::string time_text(time_t t);

}  // namespace tarvex::log_state
