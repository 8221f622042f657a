// What the tests with sockets and threads share: loopback addresses, a port
// free right now, and a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace tarvex {

inline sockaddr_in loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A port free on 127.0.0.1 for the given socket type right now; another
// process may take it before it is used.
inline uint16_t free_port(int type = SOCK_STREAM) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // A failure gives port 0, on which the caller's own bind takes any port.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    a.sin_port = 0;
  }
  close(s);
  return ntohs(a.sin_port);
}

// Waits until done() holds, 10 s at most; whether it held.
inline bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvex
