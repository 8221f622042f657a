// The reader of an HTTP proxy's answer to CONNECT, fed through a socket pair
// in pieces the input chooses, each read before the next is sent. However
// the answer is cut, the result and what stays in the socket for the relay
// must be those of the whole answer: granted when "HTTP/1.0 200" or
// "HTTP/1.1 200" occurs before the first blank line, the header taken up to
// that line and not a byte further, 255 when the proxy closes before it.
//
// Input: one byte choosing the size of the work buffer (small sizes make
// every answer span several chunks), then pieces, each a length byte and as
// many bytes; a length of 0 takes the rest of the input.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"
#include "fuzz/check.h"
#include "fuzz/sandbox.h"

namespace {

// The reader keeps this many bytes of a chunk for the next one; its buffer
// must hold them and at least one byte more.
constexpr int kCarry = 11;

std::vector<std::string> pieces_of(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < size;) {
    size_t len = data[at++];
    if (len == 0 || len > size - at) len = size - at;
    pieces.emplace_back(reinterpret_cast<const char*>(data + at), len);
    at += len;
  }
  return pieces;
}

// Sends each piece once the reader has taken everything before it; once the
// reader has returned, the rest at once (many small pieces queued unread
// would fill the socket's buffer and block for good), then ends the stream.
void play(int fd, int reader_fd, const std::vector<std::string>& pieces,
          const std::atomic<bool>& reader_done) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = pieces[i];
    if (reader_done) {
      while (++i < pieces.size()) piece += pieces[i];
    }
    for (size_t sent = 0; sent < piece.size();) {
      const ssize_t n = send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    for (int queued = 1; !reader_done && queued > 0;) {
      if (ioctl(reader_fd, FIONREAD, &queued) != 0) break;
      if (queued > 0) std::this_thread::yield();
    }
  }
  shutdown(fd, SHUT_WR);
}

std::string drain(int fd) {
  std::string rest;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) rest.append(buf, n);
  return rest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::log_set_main_file("/dev/null");  // messages are made, and go nowhere
  tarvex::log_set_threshold(10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int buffer_size = data[0] == 255 ? tarvex::kClientBufferSize : kCarry + 2 + data[0];
  const std::vector<std::string> pieces = pieces_of(data + 1, size - 1);
  std::string whole;
  for (const std::string& p : pieces) whole += p;

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  tarvex::ClientRecord client;
  client.set_socket(client.remote_socket, fds[0]);
  client.timeout_ms = 10000;  // a reader that waits this long has lost the stream's end
  client.buffer_size = buffer_size;
  client.buffer = std::make_unique<uint8_t[]>(buffer_size);
  std::atomic<bool> reader_done{false};
  uint8_t result;
  {
    Confined confined;
    std::thread proxy(play, fds[1], fds[0], std::cref(pieces), std::cref(reader_done));
    result = tarvex::upstream_http_reply(client);
    reader_done = true;
    proxy.join();
  }
  const std::string left = drain(fds[0]);
  client.close_socket(client.remote_socket);
  close(fds[1]);

  const size_t end = whole.find("\r\n\r\n");
  if (end == std::string::npos) {
    FUZZ_CHECK(result == 255);
    FUZZ_CHECK(left.empty());
    return 0;
  }
  const std::string_view header = std::string_view(whole).substr(0, end + 4);
  const bool granted = header.find("HTTP/1.0 200") != std::string_view::npos ||
                       header.find("HTTP/1.1 200") != std::string_view::npos;
  FUZZ_CHECK(result == (granted ? 0 : 2));
  FUZZ_CHECK(left == whole.substr(end + 4));
  return 0;
}
