// How many refused clients the log tells of one by one: a flood of refusals
// must not fill the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvex {

// One per accepting thread. The first kShownPerSecond refusals of a second
// are logged in full; the others are only counted, and once that second is
// over the count is logged in one line ("%d more clients refused\n").
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kShownPerSecond = 5;

  // A client was refused at now: whether its lines are to be written. A
  // summary that is due is taken first (log_refusal_summary).
  bool refused(Clock::time_point now);
  // The count to be logged in a summary line, once the second in which they
  // were held back is over (or at once when flush is set); none otherwise.
  std::optional<int32_t> take_summary(Clock::time_point now, bool flush = false);
  // Milliseconds until a summary is due, or -1 when none is pending.
  int ms_until_summary(Clock::time_point now) const;

 private:
  Clock::time_point window_start_{};
  int32_t in_window_ = 0;  // refusals since window_start_
  int32_t held_back_ = 0;  // of which not shown
};

// Writes the summary line of log when one is due (flush: whatever is held).
void log_refusal_summary(RefusalLog& log, bool flush = false);

}  // namespace tarvex
