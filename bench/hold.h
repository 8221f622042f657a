// Idle relayed connections: opens them in steps up to each count, each with
// one byte echoed end to end, reports, and holds them until the driver (which
// measures the server meanwhile) sends a line on standard input.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "bench/target.h"

namespace bench {

// Opens connections [from, to) of held in parallel; returns the failures.
inline int open_held(const Options& o, const Targets& t, std::vector<Fd>& held, size_t from,
                     size_t to) {
  std::atomic<size_t> next{from};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (size_t i; (i = next++) < to && failed < 50;) {
      auto deadline = Clock::now() + std::chrono::seconds(5);
      std::string err;
      Fd s = open_stream(o.path, t.echo(static_cast<unsigned>(i)), deadline, &err);
      char c = 'h';
      if (s.ok() && (!send_all(s.get(), &c, 1, deadline) || !recv_all(s.get(), &c, 1, deadline)))
        s.reset();
      if (!s.ok()) ++failed;
      held[i] = std::move(s);
    }
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < std::max(1, o.threads); ++i) ts.emplace_back(work);
  for (auto& th : ts) th.join();
  return failed + static_cast<int>(to - std::min(to, next.load()));
}

inline int run_hold(const Options& o) {
  Targets targets(2);
  std::vector<Fd> held(o.counts.empty() ? 0 : o.counts.back());
  size_t have = 0;
  int failed = 0;
  for (int count : o.counts) {
    auto t0 = Clock::now();
    failed += open_held(o, targets, held, have, count);
    have = count;
    std::printf("held n=%d ok=%d fail=%d secs=%.2f\n", count, count - failed, failed,
                seconds_since(t0));
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) break;
    if (failed >= 50) break;
  }
  return 0;
}

}  // namespace bench
