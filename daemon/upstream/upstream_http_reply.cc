// Reading and judging an HTTP proxy's answer to CONNECT.
#include <algorithm>
#include <cstring>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/upstream/upstream.h"

namespace tarvex {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kGranted10 = "HTTP/1.0 200";
constexpr std::string_view kGranted11 = "HTTP/1.1 200";
// The tail of the previous chunk kept in front of the next one, so that a
// status or the blank line split between two receives is still seen.
constexpr int kCarry = static_cast<int>(kGranted10.size()) - 1;

const uint8_t* find(const uint8_t* data, size_t len, std::string_view what) {
  return static_cast<const uint8_t*>(memmem(data, len, what.data(), what.size()));
}

enum class Wait { kReady, kFailed, kTimedOut };

Wait wait_for_proxy(const ClientRecord& client) {
  int fd = client.remote_socket;
  bool ready = false;
  int n = platform::wait_readable(std::span(&fd, 1), client.timeout_ms, std::span(&ready, 1));
  if (n < 0) return Wait::kFailed;
  return n == 0 ? Wait::kTimedOut : Wait::kReady;
}

// Looks at what has arrived without taking it: the answer's header is taken
// from the socket, whatever follows it is left there for the relay.
ssize_t peek(const ClientRecord& client, uint8_t* buf, size_t len) {
  return platform::sock_peek(client.remote_socket, buf, len);
}

bool take(const ClientRecord& client, uint8_t* buf, size_t len) {
  for (size_t got = 0; got < len;) {
    ssize_t n = platform::sock_recv(client.remote_socket, buf + got, len - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

}  // namespace

uint8_t upstream_http_reply(ClientRecord& client) {
  uint8_t result = kReplyNotAllowed;
  log_message(kLogStep, &client, "Waiting for proxy response\n");
  uint8_t* chunk = client.buffer.get() + kCarry;
  const size_t room = client.buffer_size - 1 - kCarry;
  int carried = 0;  // bytes of the previous chunk in front of this one
  for (;;) {
    switch (wait_for_proxy(client)) {
      case Wait::kFailed:
        log_message(failed_wait_level(), &client, "select() error %s", last_socket_error_text());
        return kReplyGeneralFailure;
      case Wait::kTimedOut:
        log_message(kLogSocket, &client, "timeout waiting data for/from client\n");
        return kReplyGeneralFailure;
      case Wait::kReady:
        break;
    }
    ssize_t n = peek(client, chunk, room);
    if (n < 0) {
      log_message(kLogSocket, &client, "recv() error %s\n", last_socket_error_text());
      return kReplyProxyFailed;
    }
    if (n == 0) {
      log_message(kLogNotable, &client, "Peer broke connection\n");
      return kReplyProxyFailed;
    }
    const uint8_t* window = chunk - carried;
    size_t window_len = carried + n;
    const uint8_t* end = find(window, window_len, kHeaderEnd);
    size_t header_len = end ? end + kHeaderEnd.size() - window : window_len;
    if (find(window, header_len, kGranted10) || find(window, header_len, kGranted11))
      result = kReplySucceeded;
    size_t length = header_len - carried;
    if (!take(client, chunk, length)) {
      log_message(kLogSocket, &client, "recv() error %s\n", last_socket_error_text());
      return kReplyProxyFailed;
    }
    log_message(kLogTrace, &client, "Received %d bytes of %d max\n", static_cast<int>(length),
                client.buffer_size);
    char saved = chunk[length];
    chunk[length] = 0;
    log_message(kLogTrace, &client, "Receiving from proxy: \n%s\n", reinterpret_cast<char*>(chunk));
    chunk[length] = saved;
    if (end) return result;
    log_message(kLogStep, &client, "Received %d bytes of proxy response. The result is %d\n",
                static_cast<int>(length), result);
    carried = std::min<size_t>(kCarry, window_len);
    std::memmove(chunk - carried, window + window_len - carried, carried);
  }
}

}  // namespace tarvex
