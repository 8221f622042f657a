// Failures for want of a resource the system hands out (descriptors, memory,
// threads) come in episodes: a loop that meets one meets it again at once,
// until the resource comes back. An episode is reported once, when it
// begins, and the caller waits a little longer after each failure, so that
// the loop neither spins nor fills the log.
#pragma once

#include <chrono>

namespace tarvex {

class Shortage {
 public:
  // Counts a failure; true for the first of an episode, which the caller
  // reports.
  bool failed() { return ++failures_ == 1; }
  // A success ends the episode; returns how many failures it had (0: none).
  int ended() {
    const int n = failures_;
    failures_ = 0;
    return n;
  }
  // The wait after the latest failure: 10 ms, doubling up to 320 ms, so that
  // a short shortage costs little delay and a long one little CPU.
  std::chrono::milliseconds pause() const {
    constexpr int kSteps = 5;
    const int step = failures_ < 1 ? 0 : (failures_ - 1 < kSteps ? failures_ - 1 : kSteps);
    return std::chrono::milliseconds(10 << step);
  }

 private:
  int failures_ = 0;
};

}  // namespace tarvex
