// The platform layer: the re-read event, socket cancelling, waits, error
// numbers, threads and process services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/log/log.h"
#include "daemon/platform/event.h"
#include "daemon/platform/files.h"
#include "daemon/platform/net.h"
#include "daemon/platform/resolve.h"
#include "daemon/platform/system.h"
#include "daemon/platform/thread.h"
#include "tests/unit/net_support.h"
#include "tests/unit/temp_dir.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether thread tid of this process sleeps in a system call; a futex wait
// counts only when asked for (a semaphore wait is one, but so is a lock).
bool blocked_in_call(pid_t tid, bool futex) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream syscall(task + "/syscall");
  long nr = -1;
  if (syscall >> nr) return nr >= 0 && (futex || nr != SYS_futex);
  // Without the syscall file, the scheduler state tells only that it sleeps.
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Waits, bounded, until thread tid is blocked in a system call.
bool wait_blocked(pid_t tid, bool futex = false) {
  const auto deadline = Clock::now() + 5s;
  while (!blocked_in_call(tid, futex)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---------------------------------------------------------------- sockets

// Closes its socket with the platform call.
struct Sock {
  int fd = -1;
  explicit Sock(int f = -1) : fd(f) {}
  Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Sock() {
    if (fd >= 0) sock_close(fd);
  }
};

Sock tcp_listener() {
  Sock s(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_GE(s.fd, 0);
  EXPECT_EQ(sock_bind(s.fd, loopback()), 0);
  EXPECT_EQ(sock_listen(s.fd, 8), 0);
  return s;
}

sockaddr_in local_address(int fd) {
  sockaddr_in a{};
  EXPECT_EQ(sock_getsockname(fd, &a), 0);
  return a;
}

// A connected loopback pair: {client side, accepted side}.
std::pair<Sock, Sock> tcp_pair() {
  Sock l = tcp_listener();
  Sock c(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_connect(c.fd, local_address(l.fd)), 0);
  Sock a(sock_accept(l.fd, nullptr));
  EXPECT_GE(a.fd, 0);
  return {std::move(c), std::move(a)};
}

Sock udp_socket() {
  Sock s(sock_socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_GE(s.fd, 0);
  EXPECT_EQ(sock_bind(s.fd, loopback()), 0);
  return s;
}

// A UDP socket connected to peer, so that strays from other processes never
// reach it.
Sock udp_socket_from(int peer) {
  Sock s = udp_socket();
  EXPECT_EQ(sock_connect(s.fd, local_address(peer)), 0);
  return s;
}

struct Outcome {
  long result;
  int code;  // the thread's sock_errno, or errno for raw calls
  short revents = 0;
};

// Runs a blocking call on its own thread; gives the outcome once stop() has
// run, or nothing when the call still blocks after a bounded wait. stop()
// runs once the thread is blocked in the call, so that it hits a waiting call.
std::optional<Outcome> blocked_then(std::function<Outcome()> call, std::function<void()> stop) {
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> f = done->get_future();
  std::promise<pid_t> tid;
  std::future<pid_t> tid_f = tid.get_future();
  std::thread([call = std::move(call), done, &tid] {
    tid.set_value(gettid());
    done->set_value(call());
  }).detach();
  if (!wait_blocked(tid_f.get()) || f.wait_for(0ms) != std::future_status::timeout) {
    ADD_FAILURE() << "call did not block";
    if (f.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  stop();
  if (f.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Other test processes on this machine may connect or send to a port they
// believe free, which may be ours by now: such strays are taken and dropped,
// so that only the cancel ends a call below.
void drop_stray(int fd) {
  int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
  if (c >= 0) close(c);
  char b[64];
  while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
}

TEST(SoCancel, WakesEveryBlockedCallAsInterrupted) {
  struct Case {
    const char* what;
    std::function<Outcome(int)> call;
    bool udp;
    bool listening;
  };
  const std::vector<Case> cases = {
      {"accept",
       [](int fd) {
         sockaddr_in peer{};
         int r;
         while ((r = sock_accept(fd, &peer)) >= 0) sock_close(r);
         return Outcome{r, sock_errno()};
       },
       false, true},
      {"recv",
       [](int fd) {
         char b[16];
         ssize_t r = sock_recv(fd, b, sizeof b);
         return Outcome{static_cast<long>(r), sock_errno()};
       },
       false, false},
      {"peek",
       [](int fd) {
         char b[16];
         ssize_t r = sock_peek(fd, b, sizeof b);
         return Outcome{static_cast<long>(r), sock_errno()};
       },
       false, false},
      {"recvfrom",
       [](int fd) {
         char b[16];
         sockaddr_in from{};
         ssize_t r;
         while ((r = sock_recvfrom(fd, b, sizeof b, &from)) >= 0) {
         }
         return Outcome{static_cast<long>(r), sock_errno()};
       },
       true, false},
  };
  // Each call directly, and the same socket waited on with wait_readable.
  for (bool through_wait : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (through_wait ? " via wait_readable" : ""));
      Sock l = c.listening ? tcp_listener() : Sock();
      std::pair<Sock, Sock> pair = (!c.udp && !c.listening) ? tcp_pair() : std::pair<Sock, Sock>();
      Sock u = c.udp ? udp_socket() : Sock();
      const int fd = c.listening ? l.fd : c.udp ? u.fd : pair.second.fd;
      std::function<Outcome()> call = [fn = c.call, fd] { return fn(fd); };
      if (through_wait) {
        call = [fd] {
          const int fds[1] = {fd};
          bool ready[1] = {false};
          int r;
          while ((r = wait_readable(fds, -1, ready)) > 0) drop_stray(fd);
          return Outcome{r, sock_errno()};
        };
      }
      auto out = blocked_then(call, [fd] { EXPECT_EQ(so_cancel(fd), 0); });
      ASSERT_TRUE(out) << "still blocked after so_cancel";
      EXPECT_EQ(out->result, -1);
      EXPECT_EQ(out->code, kSockEINTR);
      EXPECT_STREQ(socket_error_text(out->code), "Interrupted system call");
      EXPECT_TRUE(is_cancelled(fd));
    }
  }
}

// What the cancelling above is built on: shutdown(SHUT_RDWR) wakes the raw
// calls on Linux for each kind of socket.
TEST(SoCancel, ShutdownWakesRawCalls) {
  {
    Sock l = tcp_listener();
    auto out = blocked_then(
        [fd = l.fd] {
          int r;
          while ((r = accept(fd, nullptr, nullptr)) >= 0) close(r);
          return Outcome{r, errno};
        },
        [fd = l.fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, -1);
    EXPECT_EQ(out->code, EINVAL);
  }
  {
    auto [c, a] = tcp_pair();
    auto out = blocked_then(
        [fd = a.fd] {
          char b[4];
          return Outcome{static_cast<long>(recv(fd, b, sizeof b, 0)), errno};
        },
        [fd = a.fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 0);
  }
  {
    Sock u = udp_socket();
    auto out = blocked_then(
        [fd = u.fd] {
          char b[4];
          ssize_t r;
          while ((r = recvfrom(fd, b, sizeof b, 0, nullptr, nullptr)) > 0) {
          }
          return Outcome{static_cast<long>(r), errno};
        },
        [fd = u.fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 0);
  }
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "poll udp" : "poll tcp");
    Sock u = udp_socket();
    auto pair = tcp_pair();
    const int fd = udp ? u.fd : pair.second.fd;
    auto out = blocked_then(
        [fd] {
          pollfd p{fd, POLLIN, 0};
          int r;
          while ((r = poll(&p, 1, 10000)) == 1 && !(p.revents & POLLHUP)) drop_stray(fd);
          return Outcome{r, errno, p.revents};
        },
        [fd] { shutdown(fd, SHUT_RDWR); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, 1);
    EXPECT_EQ(out->revents & (POLLIN | POLLHUP), POLLIN | POLLHUP);
  }
}

TEST(SoCancel, PeerCloseIsAnEndOfStreamAndCloseForgetsTheMark) {
  auto [c, a] = tcp_pair();
  ASSERT_EQ(sock_send(c.fd, "hi", 2), 2);
  sock_close(c.fd);
  c.fd = -1;
  char b[8];
  EXPECT_EQ(sock_recv(a.fd, b, sizeof b), 2);
  EXPECT_EQ(sock_recv(a.fd, b, sizeof b), 0);
  EXPECT_FALSE(is_cancelled(a.fd));

  Sock u = udp_socket();
  const int fd = u.fd;
  ASSERT_EQ(so_cancel(fd), 0);
  EXPECT_TRUE(is_cancelled(fd));
  sock_close(u.fd);
  u.fd = -1;
  EXPECT_FALSE(is_cancelled(fd));
}

// Whatever error the kernel gives on a cancelled socket (here the peer's
// reset), the caller sees the cancel; a peek leaves what it saw queued.
TEST(SoCancel, ReceiveAndPeekReportTheCancelOverTheKernelsError) {
  for (bool peek : {false, true}) {
    SCOPED_TRACE(peek ? "peek" : "recv");
    auto [c, a] = tcp_pair();
    linger abort_on_close{1, 0};
    ASSERT_EQ(setsockopt(a.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    sock_close(a.fd);
    a.fd = -1;
    pollfd p{c.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(so_cancel(c.fd), 0);
    char b[8];
    EXPECT_EQ(peek ? sock_peek(c.fd, b, sizeof b) : sock_recv(c.fd, b, sizeof b), -1);
    EXPECT_EQ(sock_errno(), kSockEINTR);
  }
  auto [c, a] = tcp_pair();
  ASSERT_EQ(sock_send(c.fd, "hi", 2), 2);
  char b[8];
  EXPECT_EQ(sock_peek(a.fd, b, sizeof b), 2);
  EXPECT_EQ(sock_recv(a.fd, b, sizeof b), 2);
  EXPECT_EQ(std::string(b, 2), "hi");
}

TEST(SoCancel, EmptyDatagramIsNotACancel) {
  Sock s = udp_socket();
  Sock r = udp_socket_from(s.fd);
  ASSERT_EQ(sock_sendto(s.fd, "", 0, local_address(r.fd)), 0);
  char b[8];
  sockaddr_in from{};
  EXPECT_EQ(sock_recvfrom(r.fd, b, sizeof b, &from), 0);
  EXPECT_EQ(ntohs(from.sin_port), ntohs(local_address(s.fd).sin_port));
}

TEST(WaitReadable, TimeOutAndReadiness) {
  auto [c, a] = tcp_pair();
  Sock s = udp_socket();
  Sock u = udp_socket_from(s.fd);
  const int fds[2] = {a.fd, u.fd};
  bool ready[2] = {true, true};

  const auto start = Clock::now();
  EXPECT_EQ(wait_readable(fds, 60, ready), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(ready[0]);
  EXPECT_FALSE(ready[1]);

  ASSERT_EQ(sock_sendto(s.fd, "x", 1, local_address(u.fd)), 1);
  EXPECT_EQ(wait_readable(fds, 5000, ready), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);

  // End of stream counts as readable.
  sock_close(c.fd);
  c.fd = -1;
  EXPECT_EQ(wait_readable(fds, 5000, ready), 2);
  EXPECT_TRUE(ready[0]);
}

// The wait of a BIND: a connection to accept, or the end of the client's.
TEST(WaitAcceptOrEnd, ListenerReadyClientEndedOrCancelled) {
  struct Case {
    const char* what;
    // Returns a socket to keep open during the wait (a peer), or none.
    std::function<Sock(int listener, Sock& client_side, int watched)> act;
    int result;
  };
  const std::vector<Case> cases = {
      {"nothing happens", [](int, Sock&, int) { return Sock(); }, 0},
      // Bytes from the client do not end the wait.
      {"the client sends",
       [](int, Sock& c, int) {
         EXPECT_EQ(sock_send(c.fd, "x", 1), 1);
         return Sock();
       },
       0},
      {"a peer connects",
       [](int l, Sock&, int) {
         Sock peer(sock_socket(AF_INET, SOCK_STREAM, 0));
         EXPECT_EQ(sock_connect(peer.fd, local_address(l)), 0);
         return peer;
       },
       1},
      {"the client closes",
       [](int, Sock& c, int) {
         sock_close(c.fd);
         c.fd = -1;
         return Sock();
       },
       2},
      {"the client sends, then ends its sending",
       [](int, Sock& c, int) {
         EXPECT_EQ(sock_send(c.fd, "x", 1), 1);
         EXPECT_EQ(sock_shutdown_write(c.fd), 0);
         return Sock();
       },
       2},
      {"the client is cancelled",
       [](int, Sock&, int w) {
         so_cancel(w);
         return Sock();
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sock listener = tcp_listener();
    auto [client_side, watched] = tcp_pair();
    Sock kept = c.act(listener.fd, client_side, watched.fd);
    EXPECT_EQ(wait_accept_or_end(listener.fd, watched.fd, 100), c.result);
    if (c.result < 0) {
      EXPECT_EQ(sock_errno(), kSockEINTR);
    }
  }
}

TEST(WaitReadable, RetriesInterruptedWaitsWithTheTimeLeft) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);  // no SA_RESTART: poll sees EINTR
  auto pair = tcp_pair();
  const int fd = pair.second.fd;
  std::promise<std::pair<int, Clock::duration>> done;
  auto f = done.get_future();
  std::thread t([&] {
    const int fds[1] = {fd};
    bool ready[1];
    const auto start = Clock::now();
    int r = wait_readable(fds, 400, ready);
    done.set_value({r, Clock::now() - start});
  });
  for (int i = 0; i < 5 && f.wait_for(40ms) == std::future_status::timeout; ++i) {
    pthread_kill(t.native_handle(), SIGUSR1);
  }
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  t.join();
  auto [r, took] = f.get();
  EXPECT_EQ(r, 0);
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 3s);
  sigaction(SIGUSR1, &old, nullptr);
}

// ---------------------------------------------------------------- errors

TEST(SockErrno, LinuxErrnoInBsdNumbering) {
  const std::vector<std::pair<int, int>> cases = {
      {0, 0},
      {EPERM, 10001},
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {EPIPE, 10032},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},
      {EOPNOTSUPP, 10045},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {ELOOP, 10062},
      {ENAMETOOLONG, 10063},
      {EHOSTDOWN, 10064},
      {EHOSTUNREACH, 10065},
      {ENOTEMPTY, 10066},
      {EDQUOT, 10069},
      {ENOSYS, 10078},
  };
  for (const auto& [e, code] : cases) EXPECT_EQ(bsd_socket_error(e), code) << e;
  // Linux errors without a BSD number read as unknown, never as another text.
  for (int e : {EPROTO, ENOTRECOVERABLE, EKEYEXPIRED}) {
    EXPECT_STREQ(socket_error_text(bsd_socket_error(e)), "Unknown TCP/IP error") << e;
  }
}

TEST(SockErrno, FailedCallsLeaveTheirCodeAndText) {
  // A bound socket that does not listen refuses connections.
  Sock closed(sock_socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(sock_bind(closed.fd, loopback()), 0);
  Sock c(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_connect(c.fd, local_address(closed.fd)), -1);
  EXPECT_EQ(sock_errno(), 10061);
  EXPECT_STREQ(last_socket_error_text(), "Connection refused");

  Sock l = tcp_listener();
  Sock other(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_bind(other.fd, local_address(l.fd)), -1);
  EXPECT_STREQ(last_socket_error_text(), "Address already in use");

  // The last error belongs to the calling thread.
  std::thread([] { EXPECT_EQ(sock_errno(), 0); }).join();
}

// A listener whose queue (of one) is full drops further connection
// attempts without an answer, as a host behind a silent firewall does.
struct SilentHost {
  Sock listener{sock_socket(AF_INET, SOCK_STREAM, 0)};
  Sock queued{sock_socket(AF_INET, SOCK_STREAM, 0)};
  SilentHost() {
    EXPECT_EQ(sock_bind(listener.fd, loopback()), 0);
    EXPECT_EQ(sock_listen(listener.fd, 0), 0);
    EXPECT_EQ(sock_connect(queued.fd, local_address(listener.fd)), 0);
  }
};

TEST(SockConnectWithin, BoundedOnlyWhereTheSystemWouldWait) {
  Sock refusing(sock_socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(sock_bind(refusing.fd, loopback()), 0);
  Sock l = tcp_listener();
  SilentHost silent;
  struct Case {
    const char* what;
    sockaddr_in to;
    int result;
    int code;
  };
  const std::vector<Case> cases = {
      {"listening", local_address(l.fd), 0, 0},
      {"refused", local_address(refusing.fd), -1, kSockECONNREFUSED},
      {"dropped", local_address(silent.listener.fd), -1, kSockETIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sock s(sock_socket(AF_INET, SOCK_STREAM, 0));
    set_sock_errno(0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(sock_connect_within(s.fd, c.to, 300), c.result);
    EXPECT_LT(Clock::now() - start, 3s);
    if (c.result != 0) {
      EXPECT_EQ(sock_errno(), c.code);
    }
    // The socket is left as blocking as it was.
    EXPECT_EQ(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);
  }
  // A cancel ends the wait for a connection at once.
  Sock s(sock_socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in to = local_address(silent.listener.fd);
  auto out = blocked_then(
      [&] {
        int r = sock_connect_within(s.fd, to, 60000);
        return Outcome{r, sock_errno()};
      },
      [&] { so_cancel(s.fd); });
  ASSERT_TRUE(out) << "still connecting after so_cancel";
  EXPECT_EQ(out->result, -1);
  EXPECT_EQ(out->code, kSockEINTR);
}

TEST(SockSend, ToAClosedPeerFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action here: a signal would end the test.
  auto [c, a] = tcp_pair();
  sock_close(a.fd);
  a.fd = -1;
  const std::vector<char> block(4096, 'x');
  ssize_t r = 0;
  for (int i = 0; i < 200 && r >= 0; ++i) {
    r = sock_send(c.fd, block.data(), block.size());
    if (r >= 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(sock_errno() == 10032 || sock_errno() == 10054) << sock_errno();
}

// ---------------------------------------------------------------- event

std::string unique_event_name() {
  static int n = 0;
  return "/tarvex.test." + std::to_string(getpid()) + "." + std::to_string(++n);
}

TEST(NamedEvent, ReReadEventName) { EXPECT_EQ(reread_event_name(4242), "/tarvex.R4242"); }

TEST(NamedEvent, CreatePostResetWait) {
  const std::string name = unique_event_name();
  int rc = -1;
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev) << rc;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ev->name(), name);

  // A second process finds it by name.
  auto other = NamedEvent::open(name, &rc);
  ASSERT_TRUE(other) << rc;

  EXPECT_NE(ev->reset(), 0);  // not posted
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);

  EXPECT_EQ(other->post(), 0);
  EXPECT_EQ(ev->wait_for(5000), 0);
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);

  // Several posts before a reset leave nothing pending after it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other->post(), 0);
  EXPECT_EQ(ev->reset(), 0);
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);

  // A post from another thread wakes a waiter without limit.
  const pid_t waiter = gettid();
  std::thread poster([&] {
    wait_blocked(waiter, true);
    other->post();
  });
  EXPECT_EQ(ev->wait_for(-1), 0);
  poster.join();
}

TEST(NamedEvent, CreatorRemovesTheName) {
  const std::string name = unique_event_name();
  int rc = -1;
  {
    auto ev = NamedEvent::create(name, &rc);
    ASSERT_TRUE(ev);
  }
  EXPECT_FALSE(NamedEvent::open(name, &rc));
  EXPECT_EQ(rc, ENOENT);

  // An opener does not remove it.
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev);
  { auto other = NamedEvent::open(name, &rc); }
  EXPECT_TRUE(NamedEvent::open(name, &rc));
  ev->unlink();
  EXPECT_FALSE(NamedEvent::open(name, &rc));
}

TEST(NamedEvent, ARunningDaemonIsTheProcessThatHoldsItsEvent) {
  // A child that ended: its event is left behind, held by nobody.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  int rc = -1;
  auto mine = NamedEvent::create(reread_event_name(getpid()), &rc);
  ASSERT_TRUE(mine) << rc;
  // Events named after a process that ended, and after a running process
  // (the test's parent) that never opened it.
  for (pid_t pid : {gone, getppid()}) {
    sem_t* left = sem_open(reread_event_name(pid).c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(left, SEM_FAILED);
    sem_close(left);
  }

  EXPECT_TRUE(holds_reread_event(getpid()));
  EXPECT_FALSE(holds_reread_event(gone));
  EXPECT_FALSE(holds_reread_event(getppid()));

  // (A daemon started meanwhile may have cleared them first.)
  std::vector<std::string> removed;
  remove_stale_reread_events(&removed);
  EXPECT_EQ(std::find(removed.begin(), removed.end(), reread_event_name(getpid())), removed.end());
  for (pid_t pid : {gone, getppid()}) EXPECT_FALSE(NamedEvent::open(reread_event_name(pid), &rc));
  EXPECT_TRUE(holds_reread_event(getpid()));
}

TEST(NamedEvent, LeftOverNameIsReplaced) {
  // A name left by a crashed process with the same pid does not block start-up.
  const std::string name = unique_event_name();
  int rc = -1;
  auto stale = NamedEvent::open(name, &rc);
  ASSERT_FALSE(stale);
  sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
  ASSERT_NE(s, SEM_FAILED);
  sem_close(s);
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev) << rc;
  EXPECT_EQ(ev->wait_for(30), ETIMEDOUT);  // the stale post is gone
}

std::atomic<int> g_signals_seen{0};

TEST(NamedEvent, WaitRetriesAfterSignals) {
  struct sigaction sa {};
  sa.sa_handler = [](int) { ++g_signals_seen; };
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const std::string name = unique_event_name();
  int rc = -1;
  auto ev = NamedEvent::create(name, &rc);
  ASSERT_TRUE(ev);
  std::promise<std::pair<int, int>> done;
  auto f = done.get_future();
  std::promise<pid_t> tid;
  auto tid_f = tid.get_future();
  std::atomic<int> waits{0};
  std::thread t([&] {
    tid.set_value(gettid());
    int a = ev->wait();
    ++waits;
    int b = ev->wait_for(5000);
    done.set_value({a, b});
  });
  const pid_t waiter = tid_f.get();
  // Each signal reaches the thread while it waits, and is handled before the
  // next one is sent; wait is the number of the wait it must be in.
  auto signal_while_waiting = [&](int wait) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(wait_blocked(waiter, true));
      ASSERT_EQ(waits.load(), wait);
      const int seen = g_signals_seen;
      pthread_kill(t.native_handle(), SIGUSR1);
      for (auto end = Clock::now() + 5s; g_signals_seen == seen && Clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(g_signals_seen, seen + 1);
    }
  };
  signal_while_waiting(0);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);  // signals do not end the wait
  ev->post();
  for (auto end = Clock::now() + 5s; waits == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  signal_while_waiting(1);
  ev->post();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  t.join();
  EXPECT_EQ(f.get(), std::make_pair(0, 0));
  sigaction(SIGUSR1, &old, nullptr);
}

// ---------------------------------------------------------------- threads

TEST(Threads, StackSizeIdsAndLookups) {
  std::promise<size_t> stack;
  std::promise<int32_t> id;
  std::promise<uint32_t> addr;
  ThreadHandle h;
  const int32_t preset = next_thread_id();
  ASSERT_EQ(start_thread(
                [&] {
                  pthread_attr_t attr;
                  size_t size = 0;
                  pthread_getattr_np(pthread_self(), &attr);
                  pthread_attr_getstacksize(&attr, &size);
                  pthread_attr_destroy(&attr);
                  stack.set_value(size);
                  id.set_value(current_thread_id());
                  // Name lookups go through NSS on this stack.
                  uint32_t a = 0;
                  addr.set_value(resolve_ipv4("localhost", &a) ? a : 0);
                  HostNames names;
                  reverse_lookup(htonl(INADDR_LOOPBACK), &names);
                },
                true, &h, preset),
            0);
  auto f = addr.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(join_thread(h), 0);
  EXPECT_FALSE(thread_running(h));
  EXPECT_GE(stack.get_future().get(), kThreadStackSize);
  EXPECT_EQ(id.get_future().get(), preset);
  EXPECT_EQ(h.id, preset);
  EXPECT_EQ(f.get(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(current_thread_id(), 0);
}

TEST(Threads, RunningUntilTheBodyReturns) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  ThreadHandle h;
  ASSERT_EQ(start_thread([gate] { gate.wait_for(10s); }, true, &h), 0);
  EXPECT_TRUE(thread_running(h));
  go.set_value();
  EXPECT_EQ(join_thread(h), 0);
  EXPECT_FALSE(thread_running(h));
  EXPECT_NE(join_thread(ThreadHandle{}), 0);
}

TEST(Resolve, NumericAndUnknownNames) {
  uint32_t a = 0;
  ASSERT_TRUE(resolve_ipv4("10.20.30.40", &a));
  EXPECT_EQ(a, inet_addr("10.20.30.40"));
  EXPECT_FALSE(resolve_ipv4("no-such-host.invalid", &a));
}

// ---------------------------------------------------------------- process

TEST(Process, PriorityMapping) {
  struct Case {
    int cls, delta, nice;
  };
  const std::vector<Case> cases = {
      {1, 0, 15},  {1, 31, 10},  {1, -31, 19}, {2, 0, 0},  {2, 31, -5},
      {2, -31, 5}, {2, 5, 0},    {2, 6, -1},   {4, 0, -5}, {4, 31, -10},
      {3, 0, -10}, {3, 31, -15}, {3, -31, -5}, {0, 0, 0},  {9, 12, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nice_for_priority(c.cls, c.delta), c.nice) << c.cls << " " << c.delta;
  }
}

// The priority belongs to the whole process: threads that already run (the
// listener, running clients) change with the one that read the setting.
TEST(Process, PriorityReachesEveryThread) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::promise<void> set;
    std::promise<int> seen;
    std::thread other([&] {
      set.get_future().wait();
      seen.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
    });
    int rc = set_process_priority(1, 0);  // idle: nice 15, allowed without privileges
    set.set_value();
    int other_nice = seen.get_future().get();
    other.join();
    int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    _exit(rc == 0 && other_nice == 15 && own_nice == 15 ? 0 : 1);
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  if (got == 0) kill(child, SIGKILL);
  ASSERT_EQ(got, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, KillEndsTheProcessWithSigterm) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 100; ++i) sleep(1);  // bounded if the test fails
    _exit(3);
  }
  EXPECT_EQ(kill_process(child), 0);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got, child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(kill_process(child), ESRCH);
}

TEST(Process, TempFileAndModules) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "tarvex-plat-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string a, b;
  ASSERT_EQ(make_temp_file(&a, dir), 0);
  ASSERT_EQ(make_temp_file(&b, dir), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), fs::path(dir));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(make_temp_file(&a, dir + "/missing"), 0);
  fs::remove_all(dir);

  EXPECT_EQ(ordinal_symbol(7), "tarvex_ordinal_7");
  EXPECT_EQ(dl_open(dir + "/none.so"), nullptr);
  EXPECT_FALSE(dl_error().empty());
  EXPECT_FALSE(executable_dir().empty());
}

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Files, AnAppendFollowsALinkOnlyWhereNobodyElseCouldHavePlantedIt) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string target = tmp.file("target");
  struct Case {
    const char* what;
    mode_t folder_mode;
    bool link;
    bool opened;
  } cases[] = {
      {"link in a folder of our own", 0700, true, true},
      {"link in a folder others may write", 0777, true, false},
      {"link in a sticky folder others may write", 01777, true, false},
      {"link in a folder its group may write", 0770, true, false},
      {"plain file in a folder others may write", 01777, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_text(target, "before\n");
    const std::string folder = tmp.file(std::to_string(&c - cases));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);  // past the umask
    const std::string path = folder + "/tarvex.log";
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    AppendFile f = open_append_file(path);
    EXPECT_EQ(f.file != nullptr, c.opened);
    EXPECT_EQ(f.shared_link, !c.opened);
    if (f.file) {
      std::fputs("line\n", f.file.get());
      f.file.reset();
    }
    EXPECT_EQ(file_text(target), c.link && c.opened ? "before\nline\n" : "before\n");
    if (!c.link) {
      EXPECT_EQ(file_text(path), "line\n");
    }
    chmod(folder.c_str(), 0700);
  }
}

TEST(Files, CreatingNeverWritesThroughALinkNorWaitsOnAFifo) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string target = tmp.file("precious");
  put_text(target, "keep me\n");
  const std::string link = tmp.file("link.pid");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  WritableFile f;
  EXPECT_EQ(f.create(link), ELOOP);
  EXPECT_EQ(file_text(target), "keep me\n");

  const std::string fifo = tmp.file("fifo.pid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(f.create(fifo), 0);  // at once, with nobody reading it
  EXPECT_EQ(f.create(tmp.path()), EISDIR);

  // A longer file is emptied first; a missing one is made.
  const std::string pid = tmp.file("tarvex.pid");
  put_text(pid, "1234567\n");
  for (const std::string& path : {pid, tmp.file("new.pid")}) {
    ASSERT_EQ(f.create(path), 0) << path;
    const std::string text = "42\n";
    EXPECT_TRUE(f.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    EXPECT_TRUE(f.close());
    EXPECT_EQ(file_text(path), "42\n");
  }
}

}  // namespace
}  // namespace tarvex::platform
