// Short sessions: connect, greeting (and login, when the path has one),
// CONNECT to an echo port, 64 bytes there and back, close; through a port
// forwarder or directly just the 64 bytes. A fixed number in flight, each on
// a non-blocking state machine so that the generator never waits on one.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "bench/target.h"

namespace bench {

class SessionLoad {
 public:
  static constexpr int kPayload = 64;
  static constexpr unsigned kSourceIps = 8;   // 127.0.0.1 to 127.0.0.8
  static constexpr double kGiveUpSecs = 5.0;  // a session this old counts as failed

  // Sessions started inside [window_start, window_end] and finished before
  // its end are the ones counted.
  SessionLoad(const Options& o, const Targets& t, Clock::time_point window_start,
              Clock::time_point window_end)
      : opt_(o), targets_(t), window_start_(window_start), window_end_(window_end) {
    int nt = std::max(1, std::min(o.concurrency, o.threads));
    for (int i = 0; i < nt; ++i) {
      int share = o.concurrency / nt + (i < o.concurrency % nt ? 1 : 0);
      threads_.emplace_back([this, share, i] { run(share, i); });
    }
  }
  SessionLoad(const SessionLoad&) = delete;
  SessionLoad& operator=(const SessionLoad&) = delete;
  ~SessionLoad() { stop(); }

  void stop() {
    stop_ = true;
    join();
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Valid after join().
  std::vector<float>& latencies_us() { return latencies_; }
  long errors() const { return errors_; }
  const std::string& first_error() const { return first_error_; }

 private:
  enum class Step : uint8_t { kConnecting, kMethod, kLogin, kReply, kReplyAddress, kEcho };
  struct Session {
    Fd fd;
    Step step = Step::kConnecting;
    Endpoint echo;
    Clock::time_point start;
    int have = 0;
    int need = 0;
    uint8_t in[kPayload];
  };
  struct Worker {
    Fd ep{epoll_create1(EPOLL_CLOEXEC)};
    std::vector<Session> sessions;
    unsigned seq = 0;
  };

  static const uint8_t* payload() {
    static const uint8_t p[kPayload] = {'p', 'i', 'n', 'g'};
    return p;
  }

  void begin(Worker& w, size_t idx) {
    Session& s = w.sessions[idx];
    unsigned seq = w.seq++;
    s.echo = targets_.echo(seq);
    const Endpoint first = opt_.path.first_hop(s.echo);
    s.fd.reset(socket(first.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    s.start = Clock::now();
    s.step = Step::kConnecting;
    s.have = 0;
    if (!first.v6) {
      int one = 1;
      setsockopt(s.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + (seq % kSourceIps));
      // A failed bind leaves the source to the kernel: fewer addresses, still a connection.
      (void)bind(s.fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    set_nodelay(s.fd.get());
    SockAddr a = first.sa();
    // Non-blocking: the outcome comes as an event.
    (void)connect(s.fd.get(), a.get(), a.len);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = idx;
    epoll_ctl(w.ep.get(), EPOLL_CTL_ADD, s.fd.get(), &ev);
  }

  static bool send_small(Session& s, const void* p, size_t n) {
    return send(s.fd.get(), p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }

  // Reads towards s.need bytes: 1 when all are there, 0 for more to come, -1 on failure.
  static int fill(Session& s) {
    ssize_t r = recv(s.fd.get(), s.in + s.have, s.need - s.have, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN)) return -1;
    if (r > 0) s.have += static_cast<int>(r);
    return s.have == s.need ? 1 : 0;
  }

  void expect(Session& s, Step step, int bytes) {
    s.step = step;
    s.have = 0;
    s.need = bytes;
  }

  bool connected(Worker& w, Session& s, size_t idx) {
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(s.fd.get(), SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) return false;
    if (opt_.path.proxy) {
      uint8_t greet[3];
      if (!send_small(s, greet, socks5_greeting(opt_.path, greet))) return false;
      expect(s, Step::kMethod, 2);
    } else {
      if (!send_small(s, payload(), kPayload)) return false;
      expect(s, Step::kEcho, kPayload);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = idx;
    return epoll_ctl(w.ep.get(), EPOLL_CTL_MOD, s.fd.get(), &ev) == 0;
  }

  int send_request(Session& s) {
    uint8_t req[22];
    if (!send_small(s, req, socks5_request(req, 1, s.echo))) return -1;
    expect(s, Step::kReply, 5);
    return 0;
  }

  // The reply's first five bytes: the rest is the bound address of either
  // family, its first byte in already.
  int reply_head(Session& s) {
    if (s.in[0] != 5 || s.in[1] != 0 || (s.in[3] != 1 && s.in[3] != 4)) return -1;
    expect(s, Step::kReplyAddress, s.in[3] == 1 ? 5 : 17);
    return 0;
  }

  // One readiness event: 1 when the session is complete, 0 to wait, -1 on failure.
  int advance(Worker& w, size_t idx) {
    Session& s = w.sessions[idx];
    if (s.step == Step::kConnecting) return connected(w, s, idx) ? 0 : -1;
    int f = fill(s);
    if (f <= 0) return f;
    switch (s.step) {
      case Step::kMethod: {
        if (s.in[0] != 5 || s.in[1] != (opt_.path.login() ? 2 : 0)) return -1;
        if (!opt_.path.login()) return send_request(s);
        uint8_t login[513];
        if (!send_small(s, login, socks5_login(opt_.path, login))) return -1;
        expect(s, Step::kLogin, 2);
        return 0;
      }
      case Step::kLogin:
        if (s.in[1] != 0) return -1;
        return send_request(s);
      case Step::kReply:
        return reply_head(s);
      case Step::kReplyAddress:
        if (!send_small(s, payload(), kPayload)) return -1;
        expect(s, Step::kEcho, kPayload);
        return 0;
      default:
        return std::memcmp(s.in, payload(), kPayload) == 0 ? 1 : -1;
    }
  }

  void note_error(Step step) {
    static const char* names[] = {"connect",       "method reply",  "login reply",
                                  "request reply", "request reply", "echo"};
    std::lock_guard<std::mutex> g(mu_);
    if (errors_++ == 0) first_error_ = names[static_cast<int>(step)];
  }

  // A session ends: one started inside the window is counted (latency or
  // error) however late it ends; after the window no new session starts, so
  // the slow ones drain instead of falling out of the figures.
  void finish(Worker& w, size_t idx, bool ok, std::vector<float>& lat, int* active) {
    Session& s = w.sessions[idx];
    auto now = Clock::now();
    bool measured = s.start >= window_start_ && s.start <= window_end_;
    if (measured && ok)
      lat.push_back(std::chrono::duration<float, std::micro>(now - s.start).count());
    if (measured && !ok) note_error(s.step);
    s.fd.reset();
    if (now <= window_end_)
      begin(w, idx);
    else
      --*active;
  }

  void run(int count, int thread_no) {
    Worker w;
    w.sessions.resize(count);
    w.seq = static_cast<unsigned>(thread_no) * 7919u;
    std::vector<float> lat;
    lat.reserve(1 << 18);
    for (int i = 0; i < count; ++i) begin(w, i);
    int active = count;
    epoll_event evs[64];
    auto last_sweep = Clock::now();
    while (!stop_ && active > 0) {
      int n = epoll_wait(w.ep.get(), evs, 64, 20);
      for (int i = 0; i < n; ++i) {
        size_t idx = evs[i].data.u64;
        int r = advance(w, idx);
        if (r == 0) continue;
        finish(w, idx, r > 0, lat, &active);
      }
      if (seconds_since(last_sweep) < 0.2) continue;
      last_sweep = Clock::now();
      for (size_t i = 0; i < w.sessions.size(); ++i)
        if (w.sessions[i].fd.ok() && seconds_since(w.sessions[i].start) >= kGiveUpSecs)
          finish(w, i, false, lat, &active);
    }
    std::lock_guard<std::mutex> g(mu_);
    latencies_.insert(latencies_.end(), lat.begin(), lat.end());
  }

  const Options& opt_;
  const Targets& targets_;
  const Clock::time_point window_start_, window_end_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  long errors_ = 0;               // guarded by mu_
  std::string first_error_;       // guarded by mu_
  std::vector<float> latencies_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

inline double percentile(std::vector<float>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

inline int run_sessions(const Options& o) {
  Targets targets(std::max(2, std::min(o.concurrency, o.threads)), o.mux_port, o.udp_port, o.v6);
  auto start = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warm));
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.secs));
  SessionLoad load(o, targets, start, end);
  // The workers end by themselves once the sessions of the window have drained.
  load.join();
  auto& lat = load.latencies_us();
  long errors = load.errors();
  if (lat.empty()) return fail("no session completed (first failure: " + load.first_error() + ")");
  if (errors * 100 > static_cast<long>(lat.size()))
    return fail(std::to_string(errors) + " sessions failed (first: " + load.first_error() + ")");
  // Sessions started in the window per second of it; with a fixed number in
  // flight this is the completion rate, and it charges stalled sessions.
  double rate = static_cast<double>(lat.size()) / o.secs;
  double sum = 0;
  for (float l : lat) sum += l;
  double mean = sum / static_cast<double>(lat.size()) / 1000;
  // The mean shows the rare stalled session (a dropped connection attempt is
  // retried after a second) that the percentiles hide.
  double p50 = percentile(lat, 0.50) / 1000, p99 = percentile(lat, 0.99) / 1000;
  double p999 = percentile(lat, 0.999) / 1000;
  std::printf(
      "ok rate=%.0f p50_ms=%.3f p99_ms=%.3f p999_ms=%.3f mean_ms=%.3f done=%zu errors=%ld\n", rate,
      p50, p99, p999, mean, lat.size(), errors);
  return 0;
}

}  // namespace bench
