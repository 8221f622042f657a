#include "daemon/listen/refusal_log.h"

#include "daemon/log/log.h"

namespace tarvex {

namespace {

constexpr auto kWindow = std::chrono::seconds(1);

}  // namespace

bool RefusalLog::refused(Clock::time_point now) {
  if (in_window_ == 0 || now - window_start_ >= kWindow) {
    window_start_ = now;
    in_window_ = 0;
  }
  ++in_window_;
  if (in_window_ <= kShownPerSecond) return true;
  ++held_back_;
  return false;
}

std::optional<int32_t> RefusalLog::take_summary(Clock::time_point now, bool flush) {
  if (held_back_ == 0 || (!flush && now - window_start_ < kWindow)) return std::nullopt;
  int32_t n = held_back_;
  held_back_ = 0;
  return n;
}

int RefusalLog::ms_until_summary(Clock::time_point now) const {
  if (held_back_ == 0) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(window_start_ + kWindow - now);
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void log_refusal_summary(RefusalLog& log, bool flush) {
  if (auto n = log.take_summary(RefusalLog::Clock::now(), flush))
    log_message(kLogProcess, nullptr, "%d more clients refused\n", *n);
}

}  // namespace tarvex
