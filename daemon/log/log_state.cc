#include "daemon/log/log_state.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "daemon/log/log.h"

namespace tarvex {

namespace log_state {

std::atomic<int> threshold{2};
platform::Mutex log_mutex;
bool log_closed = false;
platform::Mutex userlog_mutex;
bool userlog_closed = false;

namespace {

platform::Mutex g_names_mutex;
std::string g_main_file GUARDED_BY(g_names_mutex);
std::string g_user_file GUARDED_BY(g_names_mutex);

}  // namespace

std::string main_file() {
  platform::MutexLock lock(g_names_mutex);
  return g_main_file;
}

std::string user_file() {
  platform::MutexLock lock(g_names_mutex);
  return g_user_file;
}

std::string vformat_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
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

bool append_to_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace log_state

void log_set_threshold(int level) { log_state::threshold.store(level); }
int log_threshold() { return log_state::threshold.load(); }

void log_set_main_file(const std::string& path) {
  platform::MutexLock lock(log_state::g_names_mutex);
  log_state::g_main_file = path;
}

void log_set_user_file(const std::string& path) {
  platform::MutexLock lock(log_state::g_names_mutex);
  log_state::g_user_file = path;
}

std::string log_main_file() { return log_state::main_file(); }
std::string log_user_file() { return log_state::user_file(); }

void log_close() {
  platform::MutexLock lock(log_state::log_mutex);
  log_state::log_closed = true;
}

void user_log_close() {
  platform::MutexLock lock(log_state::userlog_mutex);
  log_state::userlog_closed = true;
}

}  // namespace tarvex
