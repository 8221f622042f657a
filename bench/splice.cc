// bench-splice: the most trivial relay that splices, a reference for the
// benchmark's throughput rows (see docs/benchmark.md). Every connection gets
// a thread per direction, each moving its bytes socket -> pipe -> socket with
// blocking splice(2) calls and nothing else: no wait, no time-out, no count,
// no rule. Only the SOCKS5 exchange the load generator makes (no
// authentication, CONNECT to an IPv4 address), or with --to a fixed
// destination (a port forwarder). Not a server for anything else.
//
//   bench-splice --listen 127.0.0.1:PORT [--to HOST:PORT]
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "bench/net.h"

namespace {

constexpr size_t kChunk = 1024 * 1024;

bool read_exact(int fd, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  return send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// The generator's SOCKS5 exchange: greeting with no authentication, then a
// CONNECT to an IPv4 address; the destination, or nullopt.
std::optional<bench::Endpoint> socks5_accept(int fd) {
  uint8_t in[10];
  if (!read_exact(fd, in, 2) || in[0] != 5 || !read_exact(fd, in + 2, in[1])) return std::nullopt;
  const uint8_t method[2] = {5, 0};
  if (!write_all(fd, method, 2) || !read_exact(fd, in, 10)) return std::nullopt;
  if (in[0] != 5 || in[1] != 1 || in[3] != 1) return std::nullopt;
  bench::Endpoint e;
  std::memcpy(&e.ip, in + 4, 4);
  e.port = static_cast<uint16_t>(in[8] << 8 | in[9]);
  return e;
}

void pump(int from, int to) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    fcntl(p[0], F_SETPIPE_SZ, static_cast<int>(kChunk));
    for (;;) {
      ssize_t n = splice(from, nullptr, p[1], nullptr, kChunk, SPLICE_F_MOVE);
      if (n <= 0) break;
      while (n > 0) {
        ssize_t m = splice(p[0], nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
        if (m <= 0) break;
        n -= m;
      }
      if (n > 0) break;
    }
    close(p[0]);
    close(p[1]);
  }
  shutdown(to, SHUT_WR);
}

void serve(bench::Fd client, std::optional<bench::Endpoint> fixed) {
  std::optional<bench::Endpoint> dest = fixed ? fixed : socks5_accept(client.get());
  if (!dest) return;
  bench::Fd remote(socket(dest->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  bench::SockAddr a = dest->sa();
  const bool ok = connect(remote.get(), a.get(), a.len) == 0;
  if (!fixed) {
    uint8_t reply[10] = {5, static_cast<uint8_t>(ok ? 0 : 5), 0, 1};
    if (!write_all(client.get(), reply, sizeof reply) || !ok) return;
  } else if (!ok) {
    return;
  }
  bench::set_nodelay(client.get());
  bench::set_nodelay(remote.get());
  std::thread down([&] { pump(remote.get(), client.get()); });
  pump(client.get(), remote.get());
  down.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<bench::Endpoint> listen_at, to;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--listen") listen_at = bench::parse_endpoint(argv[i + 1]);
    if (k == "--to") to = bench::parse_endpoint(argv[i + 1]);
  }
  if (!listen_at) {
    std::fputs("usage: bench-splice --listen HOST:PORT [--to HOST:PORT]\n", stderr);
    return 1;
  }
  bench::Fd l(socket(listen_at->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bench::SockAddr a = listen_at->sa();
  if (bind(l.get(), a.get(), a.len) != 0 || listen(l.get(), SOMAXCONN) != 0) {
    std::perror("bench-splice: listen");
    return 1;
  }
  for (;;) {
    int c = accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or threads: the load generator sees the failure.
      usleep(10000);
      continue;
    }
    try {
      std::thread(serve, bench::Fd(c), to).detach();
    } catch (const std::system_error&) {
      close(c);
    }
  }
}
