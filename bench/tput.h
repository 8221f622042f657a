// Bulk throughput: N parallel streams to the sink (upload) or from the source
// (download), counted where the bytes arrive, with the server's CPU time over
// the same window.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "bench/proc.h"
#include "bench/target.h"

namespace bench {

// Spreads open streams over worker threads, each driving its own group through an epoll loop until
// the destructor stops it. run_tput opens all streams first, hands them to a BulkLoad, sleeps
// through the warm-up, then samples a byte counter and the CPU time at both ends of the measured
// window. Uploads are counted by the sink in targets, downloads by received().
class BulkLoad {
 public:
  static constexpr size_t kChunk = 512 * 1024;
  BulkLoad(std::vector<Fd> streams, bool upload, int threads) : upload_(upload) {
    // At least one group, so i % nt cannot divide by zero, and no more groups than streams
    // otherwise: 5 streams on 2 threads split 3 and 2.
    int nt = std::max(1, std::min<int>(threads, static_cast<int>(streams.size())));
    groups_.resize(nt);
    for (size_t i = 0; i < streams.size(); ++i) groups_[i % nt].push_back(std::move(streams[i]));
    // groups_ must not be resized from here on, since each thread keeps a reference into it.
    for (auto& g : groups_) threads_.emplace_back([this, &g] { run(g); });
  }
  BulkLoad(const BulkLoad&) = delete;
  BulkLoad& operator=(const BulkLoad&) = delete;
  ~BulkLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  int broken() const { return broken_.load(); }

 private:
  void run(std::vector<Fd>& mine) {
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    for (auto& s : mine) {
      set_nonblock(s.get(), true);
      epoll_event ev{};
      ev.events = upload_ ? EPOLLOUT : EPOLLIN;
      ev.data.fd = s.get();
      epoll_ctl(ep.get(), EPOLL_CTL_ADD, s.get(), &ev);
    }
    std::vector<char> buf(kChunk, 'b');
    epoll_event evs[64];
    while (!stop_) {
      // The 50 ms timeout lets a worker with no ready stream still notice stop_, which bounds the
      // wait in the destructor's join.
      int n = epoll_wait(ep.get(), evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        ssize_t r = upload_ ? send(fd, buf.data(), buf.size(), MSG_NOSIGNAL)
                            : recv(fd, buf.data(), buf.size(), 0);
        if (r > 0 && !upload_) received_.fetch_add(r, std::memory_order_relaxed);
        // Level-triggered epoll would keep reporting a dead stream, so it is removed at once and
        // counted only once.
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          ++broken_;
          epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
        }
      }
    }
  }

  bool upload_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<int> broken_{0};
  std::vector<std::vector<Fd>> groups_;
  std::vector<std::thread> threads_;
};

inline void sleep_secs(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

inline int run_tput(const Options& o) {
  Targets targets(std::max(1, std::min(o.streams, o.threads)), o.mux_port, o.udp_port, o.v6);
  Endpoint dst = o.upload ? targets.sink() : targets.source();
  std::vector<Fd> streams;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < o.streams; ++i) {
    std::string err;
    Fd s = open_stream(o.path, dst, deadline, &err, o.upload ? kToSink : kFromSource);
    if (!s.ok()) return fail("stream " + std::to_string(i) + ": " + err);
    streams.push_back(std::move(s));
  }
  BulkLoad load(std::move(streams), o.upload, o.threads);
  auto count = [&] { return o.upload ? targets.sunk() : load.received(); };
  sleep_secs(o.warm);
  uint64_t b0 = count();
  double c0 = o.cpu_pid ? tree_cpu_seconds(o.cpu_pid) : 0;
  auto t0 = Clock::now();
  sleep_secs(o.secs);
  uint64_t b1 = count();
  double c1 = o.cpu_pid ? tree_cpu_seconds(o.cpu_pid) : 0;
  double secs = seconds_since(t0);
  if (load.broken() > 0) return fail(std::to_string(load.broken()) + " streams ended early");
  if (o.cpu_pid && (c0 < 0 || c1 < 0)) return fail("server gone");
  double bytes = static_cast<double>(b1 - b0);
  if (bytes <= 0) return fail("no data moved");
  double gib = bytes / (1024.0 * 1024 * 1024);
  std::printf("ok mbps=%.1f bytes=%.0f secs=%.3f cpu=%.3f cpu_per_gib=%.3f\n", bytes / secs / 1e6,
              bytes, secs, c1 - c0, o.cpu_pid ? (c1 - c0) / gib : 0.0);
  return 0;
}

}  // namespace bench
