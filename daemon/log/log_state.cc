/*
 * Holds the verbosity threshold and the two log files, and turns printf arguments and times into
 * the text written to them. LogFile takes no lock itself: the functions at the end take the mutex
 * of the log they touch before calling it. A configuration load goes through reopen, while a
 * writer calls append, which opens the file itself when no stream is there. The closed flags
 * outlast the streams, and log_reopen_files checks them so that a closed log stays closed.
 */
#include "daemon/log/log_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "daemon/log/log.h"
#include "daemon/platform/files.h"

namespace tarvex {

namespace log_state {

std::atomic<int> threshold{2};
platform::Mutex log_mutex;
bool log_closed = false;
LogFile main_log("main log");
platform::Mutex userlog_mutex;
bool userlog_closed = false;
LogFile user_log("user log");
std::atomic<bool> user_log_named{false};

void LogFile::reopen(const std::string& path) {
  close();
  path_ = path;
  // Each load or log_reopen_files call thus reports a lasting failure once more, even under the
  // same path.
  failing_ = false;
  if (path_.empty()) return;
  open();
}

bool LogFile::open() {
  platform::AppendFile f = platform::open_append_file(path_);
  if (f.shared_link) {
    failed("is a symbolic link in a folder others may write: not opened");
  } else if (!f.file) {
    failed(std::string("cannot be opened: ") + std::strerror(f.error));
  }
  file_ = f.file.release();
  return file_ != nullptr;
}

bool LogFile::append(std::string_view text) {
  if (path_.empty()) return false;
  if (!file_ && !open()) return false;
  // A failure that sets no errno must not be explained with an older call's error.
  errno = 0;
  // fwrite may only fill the stream's buffer, so a full disk can first show at the flush.
  const bool ok =
      std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fflush(file_) == 0;
  if (!ok) {
    failed(std::string("cannot be written: ") + std::strerror(errno));
    // What did not reach the file is not kept for the next message.
    std::clearerr(file_);
    return false;
  }
  failing_ = false;
  return true;
}

void LogFile::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void LogFile::failed(const std::string& why) {
  if (failing_) return;
  failing_ = true;
  std::fprintf(stderr, "tarvex: the %s %s %s\n", what_, path_.c_str(), why.c_str());
  std::fflush(stderr);
}

std::string vformat_text(const char* format, va_list args) {
  va_list copy;
  // The first pass uses up the copy; args stays unread for the second pass into big.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the closing null: 511 characters still fit in small, 512 need a vector of 513.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = vformat_text(format, args);
  va_end(args);
  return s;
}

std::string time_text(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace log_state

void log_set_threshold(int level) { log_state::threshold.store(level); }
int log_threshold() { return log_state::threshold.load(); }
// At the initial threshold of 2, kLogEvent (2) passes and kLogDetail (3) does not; the negative
// error categories ignore the threshold.
bool log_wanted(int level) { return level < 0 || level <= log_state::threshold.load(); }

void log_set_main_file(const std::string& path) {
  platform::MutexLock lock(log_state::log_mutex);
  log_state::main_log.reopen(path);
}

void log_set_user_file(const std::string& path) {
  platform::MutexLock lock(log_state::userlog_mutex);
  log_state::user_log.reopen(path);
  // This says that a path is set, not that the file could be opened.
  log_state::user_log_named.store(!path.empty());
}

bool user_log_configured() { return log_state::user_log_named.load(); }

std::string log_main_file() {
  platform::MutexLock lock(log_state::log_mutex);
  return log_state::main_log.path();
}

// The inner block releases userlog_mutex before log_mutex is requested, so the two are not held
// together here.
void log_reopen_files() {
  {
    platform::MutexLock lock(log_state::userlog_mutex);
    if (!log_state::userlog_closed)
      log_state::user_log.reopen(std::string(log_state::user_log.path()));
  }
  platform::MutexLock lock(log_state::log_mutex);
  if (!log_state::log_closed) log_state::main_log.reopen(std::string(log_state::main_log.path()));
}

void log_close() {
  platform::MutexLock lock(log_state::log_mutex);
  // The path stays set, so append would open the file again; this flag is what makes write_line
  // drop later messages.
  log_state::log_closed = true;
  log_state::main_log.close();
}

void user_log_close() {
  platform::MutexLock lock(log_state::userlog_mutex);
  log_state::userlog_closed = true;
  log_state::user_log.close();
}

}  // namespace tarvex
