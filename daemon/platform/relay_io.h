// The waits and moves of the relays, built so that relaying allocates nothing
// and takes no shared lock on its common path.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tarvex::platform {

// Waits until one of n (at most 3) sockets is readable, for at most
// timeout_ms (-1 = no limit), retrying interrupted waits with the time left.
// Same results as platform::wait_readable: the count of readable sockets
// with ready[i] set, 0 on time-out, -1 on failure or a cancelled socket.
// The sockets whose bit is set in ends_only are watched for their end alone
// (a reset or an error, not data nor an end of stream): ready[i] is set when
// it has come.
[[nodiscard]] int relay_wait(const int* fds, int n, int timeout_ms, bool* ready,
                             unsigned ends_only = 0);

// The most a spliced chunk moves at once, and the pipe size asked for it (the
// largest an unprivileged process may ask for by default). Against 256 KiB
// it cuts the relay's CPU per byte by about a quarter: fewer splice calls,
// waits and acknowledgements per megabyte.
constexpr size_t kSpliceChunk = 1024 * 1024;
// A pipe smaller than this is not worth splicing through: the copy through
// the client's buffer moves more per call.
constexpr size_t kSpliceMinPipe = 64 * 1024;

// A pipe that moves a chunk from one socket to another inside the kernel
// (splice), for chunks that nothing has to look at. Opened on first use.
class SplicePipe {
 public:
  SplicePipe() = default;
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // false when no pipe of a useful size can be had; a refusal is kept, so
  // that a relay does not ask again for every chunk.
  [[nodiscard]] bool open();
  bool is_open() const { return fd_[0] >= 0; }
  // The pipe's size, which bounds a chunk: the system may have granted less
  // than kSpliceChunk.
  size_t capacity() const { return capacity_; }
  // One receive of at most max bytes from the socket into the pipe, like
  // platform::sock_recv: the count, 0 at end of stream, -1 with the socket
  // error set (a cancelled socket reports itself as such).
  [[nodiscard]] ssize_t receive(int from, size_t max);
  // Sends the len bytes in the pipe to the socket, whole; len or -1.
  [[nodiscard]] ssize_t send(int to, size_t len);

 private:
  int fd_[2] = {-1, -1};
  size_t capacity_ = 0;
  bool refused_ = false;
};

}  // namespace tarvex::platform
