// The destinations of every measurement, run on threads of the load
// generator itself so that the receiving side counts what really arrived:
// TCP echo (several ports, so that short sessions do not run out of
// four-tuples), TCP sink, TCP source and UDP echo, all on free loopback ports,
// and the mux port that port forwarders lead to (one destination for every
// kind of connection, told apart by their first byte).
#pragma once

#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/net.h"

namespace bench {

enum class Mode : uint8_t { kEcho, kSink, kSource, kMux };

class Targets {
 public:
  static constexpr int kEchoPorts = 8;

  // mux_port and udp_port, when given, are ports the driver keeps reserved
  // (bound with SO_REUSEPORT) for the whole run, so that the forwarders it
  // started can be pointed at them; 0 takes a free port.
  // With v6 the TCP destinations listen on ::1; the UDP echo stays on 127.0.0.2.
  explicit Targets(int workers, uint16_t mux_port = 0, uint16_t udp_port = 0, bool v6 = false)
      : v6_(v6) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    conns_.resize(rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : rl.rlim_cur);
    for (int i = 0; i < kEchoPorts; ++i) add_listener(Mode::kEcho);
    add_listener(Mode::kSink);
    add_listener(Mode::kSource);
    if (mux_port != 0) add_listener(Mode::kMux, mux_port);
    udp_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int big = 4 << 20;
    setsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(udp_.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    timeval tv{0, 100000};
    setsockopt(udp_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(udp_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    Endpoint host = udp_echo_host();
    host.port = udp_port;
    SockAddr a = host.sa();
    // A failed bind leaves port 0, which the UDP cases report as no echo.
    (void)bind(udp_.get(), a.get(), a.len);
    udp_port_ = local_port(udp_.get());
    for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) w->thread = std::thread([this, wp = w.get()] { run_worker(*wp); });
    threads_.emplace_back([this] { run_acceptor(); });
    threads_.emplace_back([this] { run_udp(); });
  }
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;
  ~Targets() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (auto& w : workers_) w->thread.join();
    for (size_t fd = 0; fd < conns_.size(); ++fd)
      if (conns_[fd].open) ::close(static_cast<int>(fd));
  }

  Endpoint echo(unsigned i) const { return ep(echo_ports_[i % kEchoPorts]); }
  Endpoint sink() const { return ep(sink_port_); }
  Endpoint source() const { return ep(source_port_); }
  // A relay takes every datagram from its client's address as the client's,
  // so the UDP echo answers from another loopback address than the client's.
  Endpoint udp() const {
    Endpoint e = udp_echo_host();
    e.port = udp_port_;
    return e;
  }
  // Bytes the sink has received so far.
  uint64_t sunk() const {
    uint64_t n = 0;
    for (auto& w : workers_) n += w->sunk.load(std::memory_order_relaxed);
    return n;
  }

 private:
  struct Conn {
    Mode mode = Mode::kEcho;
    bool open = false;
    std::vector<char> pending;  // echo bytes the peer has not taken yet
    size_t pending_off = 0;
  };
  struct Worker {
    Fd ep{epoll_create1(EPOLL_CLOEXEC)};
    std::atomic<uint64_t> sunk{0};
    std::thread thread;
  };
  struct Listener {
    Fd fd;
    Mode mode;
  };

  static Endpoint udp_echo_host() {
    Endpoint e;
    e.ip = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2
    return e;
  }

  Endpoint ep(uint16_t port) const {
    Endpoint e;
    e.port = port;
    e.v6 = v6_;
    return e;
  }

  // The mux port is where IPv4 forwarders lead.
  void add_listener(Mode m, uint16_t port = 0) {
    Fd l = listen_tcp(port, port != 0, v6_ && m != Mode::kMux);
    uint16_t p = local_port(l.get());
    if (m == Mode::kEcho) echo_ports_.push_back(p);
    if (m == Mode::kSink) sink_port_ = p;
    if (m == Mode::kSource) source_port_ = p;
    listeners_.push_back({std::move(l), m});
  }

  void run_acceptor() {
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    for (size_t i = 0; i < listeners_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep.get(), EPOLL_CTL_ADD, listeners_[i].fd.get(), &ev);
    }
    size_t next = 0;
    epoll_event evs[16];
    while (!stop_) {
      int n = epoll_wait(ep.get(), evs, 16, 50);
      for (int i = 0; i < n; ++i) {
        Listener& l = listeners_[evs[i].data.u64];
        int fd = accept4(l.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (static_cast<size_t>(fd) >= conns_.size()) {
          ::close(fd);
          continue;
        }
        set_nodelay(fd);
        Conn& c = conns_[fd];
        c.mode = l.mode;
        c.open = true;
        c.pending.clear();
        c.pending_off = 0;
        epoll_event ev{};
        ev.events = l.mode == Mode::kSource ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(workers_[next++ % workers_.size()]->ep.get(), EPOLL_CTL_ADD, fd, &ev);
      }
    }
  }

  void close_conn(Worker& w, int fd) {
    epoll_ctl(w.ep.get(), EPOLL_CTL_DEL, fd, nullptr);
    conns_[fd].open = false;
    conns_[fd].pending = {};
    ::close(fd);
  }

  void interest(Worker& w, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(w.ep.get(), EPOLL_CTL_MOD, fd, &ev);
  }

  // Echo: what the peer cannot take now waits, and reading pauses meanwhile.
  bool echo_out(Worker& w, int fd, const char* p, size_t n) {
    Conn& c = conns_[fd];
    ssize_t s = send(fd, p, n, MSG_NOSIGNAL);
    if (s < 0 && errno != EAGAIN) return false;
    size_t done = s < 0 ? 0 : static_cast<size_t>(s);
    if (done < n) {
      c.pending.assign(p + done, p + n);
      c.pending_off = 0;
      interest(w, fd, EPOLLOUT);
    }
    return true;
  }

  // The first bytes on the mux port say what the connection is for.
  void choose_mode(Worker& w, int fd, const char* p, ssize_t* r) {
    Conn& c = conns_[fd];
    c.mode = Mode::kEcho;
    if (*p == kToSink) {
      c.mode = Mode::kSink;
      --*r;
    } else if (*p == kFromSource) {
      c.mode = Mode::kSource;
      *r = 0;
      interest(w, fd, EPOLLIN | EPOLLOUT);
    }
  }

  // false: the connection is over.
  bool on_event(Worker& w, int fd, uint32_t events, std::vector<char>& buf) {
    Conn& c = conns_[fd];
    if ((events & EPOLLIN) && !on_readable(w, fd, c, buf)) return false;
    if (!(events & EPOLLOUT)) return !(events & (EPOLLERR | EPOLLHUP)) || (events & EPOLLIN);
    return on_writable(w, fd, c, buf);
  }

  bool on_readable(Worker& w, int fd, Conn& c, std::vector<char>& buf) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r == 0 || (r < 0 && errno != EAGAIN)) return false;
    if (r > 0 && c.mode == Mode::kMux) choose_mode(w, fd, buf.data(), &r);
    if (r > 0 && c.mode == Mode::kSink) w.sunk.fetch_add(r, std::memory_order_relaxed);
    return !(r > 0 && c.mode == Mode::kEcho && !echo_out(w, fd, buf.data(), r));
  }

  bool on_writable(Worker& w, int fd, Conn& c, std::vector<char>& buf) {
    if (c.mode == Mode::kSource) {
      ssize_t s = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
      return s >= 0 || errno == EAGAIN;
    }
    if (c.mode == Mode::kEcho && !c.pending.empty()) {
      size_t left = c.pending.size() - c.pending_off;
      ssize_t s = send(fd, c.pending.data() + c.pending_off, left, MSG_NOSIGNAL);
      if (s < 0 && errno != EAGAIN) return false;
      if (s > 0) c.pending_off += s;
      if (c.pending_off == c.pending.size()) {
        c.pending.clear();
        interest(w, fd, EPOLLIN);
      }
    }
    return true;
  }

  void run_worker(Worker& w) {
    std::vector<char> buf(512 * 1024, 'x');
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(w.ep.get(), evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (!on_event(w, fd, evs[i].events, buf)) close_conn(w, fd);
      }
    }
  }

  void run_udp() {
    char buf[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t r = recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (r >= 0) sendto(udp_.get(), buf, r, 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // indexed by descriptor; a connection belongs to one worker
  std::vector<Listener> listeners_;
  bool v6_;
  std::vector<uint16_t> echo_ports_;
  uint16_t sink_port_ = 0, source_port_ = 0, udp_port_ = 0;
  Fd udp_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace bench
