// What the platform layer's tests share: threads blocked in a call, and
// loopback sockets closed with the platform's own call.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "daemon/platform/net.h"
#include "tests/unit/net_support.h"

namespace tarvex::platform {

// Whether thread tid of this process sleeps in a system call; a futex wait
// counts only when asked for (a semaphore wait is one, but so is a lock).
inline bool blocked_in_call(pid_t tid, bool futex) {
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
inline bool wait_blocked(pid_t tid, bool futex = false) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!blocked_in_call(tid, futex)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Closes its socket with the platform call.
struct Sock {
  int fd = -1;
  explicit Sock(int f = -1) : fd(f) {}
  Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Sock() {
    if (fd >= 0) sock_close(fd);
  }
};

inline Sock tcp_listener() {
  Sock s(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_GE(s.fd, 0);
  EXPECT_EQ(sock_bind(s.fd, loopback()), 0);
  EXPECT_EQ(sock_listen(s.fd, 8), 0);
  return s;
}

inline Endpoint local_address(int fd) {
  Endpoint a;
  EXPECT_EQ(sock_getsockname(fd, &a), 0);
  return a;
}

// A connected loopback pair: {client side, accepted side}.
inline std::pair<Sock, Sock> tcp_pair() {
  Sock l = tcp_listener();
  Sock c(sock_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(sock_connect(c.fd, local_address(l.fd)), 0);
  Sock a(sock_accept(l.fd, nullptr));
  EXPECT_GE(a.fd, 0);
  return {std::move(c), std::move(a)};
}

inline Sock udp_socket() {
  Sock s(sock_socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_GE(s.fd, 0);
  EXPECT_EQ(sock_bind(s.fd, loopback()), 0);
  return s;
}

// A UDP socket connected to peer, so that strays from other processes never
// reach it.
inline Sock udp_socket_from(int peer) {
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
inline std::optional<Outcome> blocked_then(std::function<Outcome()> call,
                                           const std::function<void()>& stop) {
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> f = done->get_future();
  std::promise<pid_t> tid;
  std::future<pid_t> tid_f = tid.get_future();
  std::thread([call = std::move(call), done, &tid] {
    tid.set_value(gettid());
    done->set_value(call());
  }).detach();
  if (!wait_blocked(tid_f.get()) ||
      f.wait_for(std::chrono::milliseconds(0)) != std::future_status::timeout) {
    ADD_FAILURE() << "call did not block";
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  stop();
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Other test processes on this machine may connect or send to a port they
// believe free, which may be ours by now: such strays are taken and dropped,
// so that only the cancel ends a call below.
inline void drop_stray(int fd) {
  int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
  if (c >= 0) close(c);
  char b[64];
  while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace tarvex::platform
