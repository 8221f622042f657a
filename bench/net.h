// Socket helpers of the load generator: an owning descriptor, loopback
// addresses, bounded blocking I/O and the client side of a SOCKS5 exchange.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A socket address of either family, as bind and connect take it.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
};

// 127.0.0.1 or, with v6, ::1 unless ip6 says otherwise.
struct Endpoint {
  uint32_t ip = htonl(INADDR_LOOPBACK);  // network order
  uint16_t port = 0;                     // host order
  bool v6 = false;
  in6_addr ip6 = IN6ADDR_LOOPBACK_INIT;
  int family() const { return v6 ? AF_INET6 : AF_INET; }
  SockAddr sa() const {
    SockAddr a;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = ip6;
      s6->sin6_port = htons(port);
      a.len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
      s4->sin_family = AF_INET;
      s4->sin_addr.s_addr = ip;
      s4->sin_port = htons(port);
      a.len = sizeof *s4;
    }
    return a;
  }
};

// "HOST:PORT" with a dotted IPv4 host or "[IPV6]:PORT".
inline std::optional<Endpoint> parse_endpoint(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  Endpoint e;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    e.v6 = true;
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &e.ip6) != 1)
      return std::nullopt;
  } else if (inet_pton(AF_INET, host.c_str(), &e.ip) != 1) {
    return std::nullopt;
  }
  int port = std::atoi(std::string(s.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  e.port = static_cast<uint16_t>(port);
  return e;
}

inline void set_nonblock(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

inline void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline int ms_left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

inline bool wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms_left(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// A listening TCP socket on 127.0.0.1 (or ::1 with v6); port 0 asks for a free one.
inline Fd listen_tcp(uint16_t port, bool reuseport, bool v6 = false) {
  Fd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.ok()) return s;
  int one = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuseport) setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  Endpoint e;
  e.port = port;
  e.v6 = v6;
  SockAddr a = e.sa();
  if (bind(s.get(), a.get(), a.len) != 0 || listen(s.get(), 4096) != 0) s.reset();
  return s;
}

inline uint16_t local_port(int fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  getsockname(fd, a.get(), &a.len);
  // The port sits at the same place in both families' addresses.
  return ntohs(reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port);
}

// Connects within the deadline; source_ip (network order, 0 = any) spreads
// many short connections over several loopback addresses (IPv4 only).
inline Fd connect_tcp(const Endpoint& to, Clock::time_point deadline, uint32_t source_ip = 0) {
  Fd s(socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.ok()) return s;
  if (source_ip != 0 && !to.v6) {
    int one = 1;
    setsockopt(s.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = source_ip;
    // A failed bind leaves the source to the kernel: fewer addresses, still a connection.
    (void)bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  SockAddr a = to.sa();
  if (connect(s.get(), a.get(), a.len) != 0) {
    if (errno != EINPROGRESS || !wait_fd(s.get(), POLLOUT, deadline)) return Fd();
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) return Fd();
  }
  set_nonblock(s.get(), false);
  set_nodelay(s.get());
  return s;
}

inline bool send_all(int fd, const void* p, size_t n, Clock::time_point deadline) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool recv_all(int fd, void* p, size_t n, Clock::time_point deadline) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = recv(fd, b, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// SOCKS5 request bytes for a command to an endpoint; out has room for 22.
inline size_t socks5_request(uint8_t* out, uint8_t cmd, const Endpoint& dst) {
  out[0] = 5;
  out[1] = cmd;
  out[2] = 0;
  out[3] = dst.v6 ? 4 : 1;
  size_t n = 4;
  if (dst.v6) {
    std::memcpy(out + n, &dst.ip6, 16);
    n += 16;
  } else {
    std::memcpy(out + n, &dst.ip, 4);
    n += 4;
  }
  uint16_t p = htons(dst.port);
  std::memcpy(out + n, &p, 2);
  return n + 2;
}

// Reads a SOCKS5 reply; returns the reply code (0 = success) or -1 when the
// reply did not arrive whole; bound receives the address it names.
inline int socks5_read_reply(int fd, Endpoint* bound, Clock::time_point deadline) {
  uint8_t h[4];
  if (!recv_all(fd, h, 4, deadline) || h[0] != 5) return -1;
  uint8_t rest[262];
  size_t n = 0;
  if (h[3] == 1) {
    n = 6;
  } else if (h[3] == 4) {
    n = 18;
  } else if (h[3] == 3) {
    if (!recv_all(fd, rest, 1, deadline)) return -1;
    n = rest[0] + 2u;
  } else {
    return -1;
  }
  if (!recv_all(fd, rest, n, deadline)) return -1;
  if (bound && (h[3] == 1 || h[3] == 4)) {
    bound->v6 = h[3] == 4;
    std::memcpy(bound->v6 ? static_cast<void*>(&bound->ip6) : &bound->ip, rest, n - 2);
    uint16_t p;
    std::memcpy(&p, rest + n - 2, 2);
    bound->port = ntohs(p);
  }
  return h[1];
}

// A relayed (or, without a relay, direct) TCP connection to dst.
struct Path {
  std::optional<Endpoint> proxy;      // a SOCKS5 server; none: connect directly
  std::optional<Endpoint> forwarder;  // a port forwarder to the mux port: no SOCKS exchange
  std::string user, pass;             // RFC 1929 login towards the SOCKS5 server, if user is set

  bool login() const { return !user.empty(); }
  // Where a connection to dst goes first.
  Endpoint first_hop(const Endpoint& dst) const {
    return proxy ? *proxy : forwarder ? *forwarder : dst;
  }
};

// The method offer: no authentication, or user name and password only.
inline size_t socks5_greeting(const Path& path, uint8_t* out) {
  out[0] = 5;
  out[1] = 1;
  out[2] = path.login() ? 2 : 0;
  return 3;
}

// The RFC 1929 request; out has room for 513 bytes.
inline size_t socks5_login(const Path& path, uint8_t* out) {
  size_t n = 0;
  out[n++] = 1;
  out[n++] = static_cast<uint8_t>(path.user.size());
  std::copy(path.user.begin(), path.user.end(), out + n);
  n += path.user.size();
  out[n++] = static_cast<uint8_t>(path.pass.size());
  std::copy(path.pass.begin(), path.pass.end(), out + n);
  return n + path.pass.size();
}

// Greeting (with the login the path gives), then the request; an empty
// result text means success, otherwise it says what failed.
inline std::string socks5_handshake(int fd, const Path& path, uint8_t cmd, const Endpoint& dst,
                                    Endpoint* bound, Clock::time_point deadline) {
  uint8_t out[520];
  uint8_t reply[2];
  size_t n = socks5_greeting(path, out);
  if (!send_all(fd, out, n, deadline)) return "greeting not sent";
  if (!recv_all(fd, reply, 2, deadline)) return "no method reply";
  if (reply[0] != 5 || reply[1] != out[2]) return "method refused";
  if (path.login()) {
    n = socks5_login(path, out);
    if (!send_all(fd, out, n, deadline)) return "login not sent";
    if (!recv_all(fd, reply, 2, deadline)) return "no login reply";
    if (reply[1] != 0) return "login refused";
  }
  n = socks5_request(out, cmd, dst);
  if (!send_all(fd, out, n, deadline)) return "request not sent";
  int code = socks5_read_reply(fd, bound, deadline);
  if (code < 0) return "no reply";
  if (code != 0) return "reply code " + std::to_string(code);
  return "";
}

// Through a forwarder, the first byte tells the mux port what a connection
// is for: 'S' sink, 'R' source; anything else is echoed with the rest.
constexpr char kToSink = 'S';
constexpr char kFromSource = 'R';

// A stream to dst along the path; select is the mux byte sent first through
// a forwarder (0: none, the connection is an echo); source_ip, when given,
// the address it comes from.
inline Fd open_stream(const Path& path, const Endpoint& dst, Clock::time_point deadline,
                      std::string* err, char select = 0, uint32_t source_ip = 0) {
  Fd s = connect_tcp(path.first_hop(dst), deadline, source_ip);
  if (!s.ok()) {
    *err = "connect failed";
    return s;
  }
  if (path.proxy) {
    *err = socks5_handshake(s.get(), path, 1, dst, nullptr, deadline);
    if (!err->empty()) s.reset();
  } else if (path.forwarder && select != 0 && !send_all(s.get(), &select, 1, deadline)) {
    *err = "mux byte not sent";
    s.reset();
  }
  return s;
}

}  // namespace bench
