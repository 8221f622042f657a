// Idle relayed connections: opens them in steps up to each count, each with
// one byte echoed end to end, reports, and holds them until the driver (which
// measures the server meanwhile) sends a line on standard input. The echo
// runs in a child process, so that each process needs one descriptor per
// connection rather than two.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "bench/target.h"

namespace bench {

// The echo destinations in a child process, until the object goes.
class EchoChild {
 public:
  explicit EchoChild(const Options& o) {
    int ports[2], stop[2];
    if (pipe(ports) != 0 || pipe(stop) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(stop[1]);
      {
        Targets t(2, o.mux_port, o.udp_port);
        uint16_t p[Targets::kEchoPorts];
        for (unsigned i = 0; i < Targets::kEchoPorts; ++i) p[i] = t.echo(i).port;
        (void)!write(ports[1], p, sizeof p);
        char c;
        while (read(stop[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    ::close(ports[1]);
    ::close(stop[0]);
    stop_.reset(stop[1]);
    Fd from(ports[0]);
    uint16_t p[Targets::kEchoPorts];
    if (pid_ > 0 && read(from.get(), p, sizeof p) == static_cast<ssize_t>(sizeof p)) {
      for (uint16_t port : p) {
        Endpoint e;
        e.port = port;
        echoes_.push_back(e);
      }
    }
  }
  EchoChild(const EchoChild&) = delete;
  EchoChild& operator=(const EchoChild&) = delete;
  ~EchoChild() {
    stop_.reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return !echoes_.empty(); }
  Endpoint echo(size_t i) const { return echoes_[i % echoes_.size()]; }

 private:
  pid_t pid_ = -1;
  Fd stop_;
  std::vector<Endpoint> echoes_;
};

// Connections from one address to the one port of the relay: well inside
// the ephemeral range (28232 ports by default). Beyond it each further block
// of connections comes from the next loopback address, 127.0.0.2 on.
constexpr size_t kPerSource = 20000;

inline uint32_t hold_source(size_t i) {
  return i < kPerSource ? 0 : htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i / kPerSource));
}

// Opens connections [from, to) of held in parallel; returns the failures.
inline int open_held(const Options& o, const EchoChild& t, std::vector<Fd>& held, size_t from,
                     size_t to) {
  std::atomic<size_t> next{from};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (size_t i; (i = next++) < to && failed < 50;) {
      auto deadline = Clock::now() + std::chrono::seconds(5);
      std::string err;
      Fd s = open_stream(o.path, t.echo(i), deadline, &err, 0, hold_source(i));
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
  EchoChild targets(o);
  if (!targets.ok()) return fail("echo process did not start");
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
