// Connecting, the greeting, the login and the framed, encoded messages.
#include "tools/tarvexctl/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarvexctl {

namespace tc = tarvex::control;

namespace {

using Clock = std::chrono::steady_clock;

// Splits host:port; the port is required.
void split_server(const std::string& server, std::string* host, std::string* port) {
  // The last colon divides the two: "daemonhost:7000" gives "daemonhost" and "7000". The checks
  // below refuse an empty host (colon at 0) and an empty port (colon at the end).
  auto colon = server.rfind(':');
  if (server.empty())
    throw Failure(kExitUsage, "no daemon given: -s host:port or 'server' in the client settings");
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size())
    throw Failure(kExitUsage, "the server '" + server + "' is not host:port");
  *host = server.substr(0, colon);
  *port = server.substr(colon + 1);
}

// The socket starts non-blocking so that poll can limit the wait for the connection; name lookup
// is not covered by timeout_ms. Only the first address found is tried. The caller owns the
// returned descriptor.
int connect_within(const std::string& server, int timeout_ms) {
  std::string host, port;
  split_server(server, &host, &port);
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the daemon listens on IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    throw Failure(kExitNoConnection, "cannot resolve " + server + ": " + gai_strerror(rc));
  // Made only after getaddrinfo succeeded, since the list is valid only then; it frees the list on
  // each later exit.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Failure(kExitNoConnection, std::string("socket: ") + std::strerror(errno));
  int err = 0;
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      // poll reports the socket as writable after a failed connect as well as a good one, so
      // SO_ERROR has to tell them apart. On success it also overwrites the EINPROGRESS in err with
      // 0, which the test below needs.
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    close(fd);
    if (err == ECONNREFUSED) throw Failure(kExitNoConnection, "connection refused by " + server);
    if (err == ETIMEDOUT) throw Failure(kExitNoConnection, "time-out connecting to " + server);
    throw Failure(kExitNoConnection, "cannot connect to " + server + ": " + std::strerror(err));
  }
  // Back to blocking mode: write_all has no wait of its own and would take EAGAIN from a full send
  // buffer for a lost connection.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// The shortest reply is three bytes, such as '-', '2' and the zero. The memchr leaves out the last
// byte, so it finds only a zero further inside.
bool is_reply(const std::vector<uint8_t>& m) {
  if (m.size() < 3 || m[0] != '-' || m[1] < '0' || m[1] > '9' || m.back() != 0) return false;
  return std::memchr(m.data(), 0, m.size() - 1) == nullptr;
}

// The order is fixed: connect, greetings in clear, session keys, then the login as the first
// encoded message. send() and receive() use keys_, so neither may run before it is set.
Connection::Connection(const Settings& s, const Module& m, std::vector<uint8_t> key,
                       const std::string& password)
    : timeout_ms_(s.timeout_s * 1000), server_(s.server), module_(m), key_(std::move(key)) {
  if (s.login.empty())
    throw Failure(kExitUsage, "no login: give -u LOGIN or 'login' in the client settings");
  fd_ = connect_within(s.server, timeout_ms_);

  // Both greetings go out at once; the daemon sends its own only to an
  // address that controlips lets in.
  tc::Nonce own = tc::random_nonce();
  auto greeting = tc::make_greeting(own);
  write_all(greeting.data(), greeting.size());
  uint8_t header[2];
  read_exact(header, 2, "before its greeting (is this address in controlips?)");
  uint8_t body[tc::kGreetingBodySize];
  tc::Nonce theirs{};
  // The length must match before the body is read, because body is a fixed array and the stream
  // would otherwise be out of step.
  if (tc::frame_length(header) != sizeof body) lost("the daemon does not speak this protocol");
  read_exact(body, sizeof body, "in its greeting");
  if (!tc::parse_greeting(body, &theirs)) lost("the daemon does not speak this protocol");
  // A connect to a free local port can meet itself (the kernel may pick that
  // port as the source): then the "daemon" is this program's own echo.
  if (theirs == own) throw Failure(kExitNoConnection, "connection refused by " + s.server);
  // Needs the nonces of both sides, so it cannot be made before the daemon's greeting has been
  // parsed.
  keys_ = std::make_unique<tc::SessionKeys>(key_, theirs, own, tc::Direction::kToDaemon);

  std::string credentials = s.login + ":" + password;
  send(std::span(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()));
  // Overwrites the joined login and password as soon as they have been sent.
  std::fill(credentials.begin(), credentials.end(), '\0');
  Reply r;
  try {
    r = receive_reply();
  } catch (const NotDecoded&) {
    // With another key the daemon cannot read the login either, and refuses
    // it with an answer that this side cannot read.
    throw Failure(kExitNoConnection,
                  "key mismatch: the daemon's answer does not decode with " + s.keyfile);
  }
  if (!r.success()) throw Failure(kExitRefused, "login refused: " + r.text);
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
  std::fill(key_.begin(), key_.end(), 0);
}

[[noreturn]] void Connection::lost(const std::string& what) {
  throw Failure(kExitNoConnection, what + " (" + server_ + ")");
}

void Connection::read_exact(uint8_t* buf, size_t n, const char* what) {
  // One deadline covers all n bytes, so a peer that sends a byte now and then cannot stretch the
  // wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Clamped at 0 because a negative time-out makes poll wait without limit. With 0, bytes that
    // have already arrived are still picked up.
    int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) lost(std::string("time-out waiting for the daemon ") + what);
    // A failed poll is turned into r = -1, so its errno takes the same path as one from recv.
    ssize_t r = ready < 0 ? -1 : recv(fd_, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) lost(std::string("connection lost ") + what + ": " + std::strerror(errno));
    if (r == 0) lost(std::string("connection closed by the daemon ") + what);
    got += static_cast<size_t>(r);
  }
}

void Connection::write_all(const uint8_t* buf, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here; otherwise SIGPIPE would end the
    // program before a message could be printed.
    ssize_t w = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) lost(std::string("connection lost: ") + std::strerror(errno));
    buf += w;
    n -= static_cast<size_t>(w);
  }
}

// The module states the space it needs first (1 asks for encoding, receive() passes 0 for
// decoding). Header and body share one buffer, so a frame goes out through a single write_all.
void Connection::send(std::span<const uint8_t> text) {
  int32_t size = module_.bufsize(static_cast<int32_t>(text.size()), 1, key_.data(), 0);
  if (size <= 0 || static_cast<size_t>(size) > tc::kMaxFrameBody)
    throw Failure(kExitUsage, "message too long for a control frame");
  std::vector<uint8_t> frame(tc::kFrameHeaderSize + static_cast<size_t>(size));
  // Goes in as the room available and comes back as the bytes produced, which may be fewer than
  // size.
  int32_t len = size;
  tc::MessageKey k = keys_->send_key();
  int32_t rc = module_.encode(k.data(), text.data(), static_cast<int32_t>(text.size()),
                              frame.data() + tc::kFrameHeaderSize, &len, 0);
  if (rc != 0 || len < 0 || len > size)
    throw Failure(kExitUsage, "the rsa module failed to encode: " + std::to_string(rc));
  // Counted only after the encoding worked, and after send_key() was taken for this message.
  keys_->count_sent();
  tc::put_frame_length(static_cast<uint16_t>(len), frame.data());
  write_all(frame.data(), tc::kFrameHeaderSize + static_cast<size_t>(len));
}

void Connection::send_command(std::string_view command) {
  send(std::span(reinterpret_cast<const uint8_t*>(command.data()), command.size()));
}

std::vector<uint8_t> Connection::receive() {
  uint8_t header[2];
  read_exact(header, 2, "");
  size_t length = tc::frame_length(header);
  std::vector<uint8_t> body(length);
  read_exact(body.data(), length, "inside a message");
  int32_t size = module_.bufsize(static_cast<int32_t>(length), 0, key_.data(), 0);
  // At least one byte, so data() has real storage even when the module reports no size.
  std::vector<uint8_t> text(size > 0 ? static_cast<size_t>(size) : 1);
  int32_t len = static_cast<int32_t>(length);
  tc::MessageKey k = keys_->receive_key();
  int32_t rc = module_.decode(k.data(), body.data(), len, text.data(), &len, 0);
  // len now holds the decoded length; checking it against size keeps the resize below within what
  // the buffer could hold.
  if (rc != 0 || len < 0 || len > size)
    throw NotDecoded(kExitNoConnection,
                     "a message from the daemon does not decode (" + server_ + ")");
  keys_->count_received();
  text.resize(static_cast<size_t>(len));
  return text;
}

Reply Connection::receive_reply() {
  std::vector<uint8_t> m = receive();
  if (!is_reply(m)) lost("expected a reply, got " + std::to_string(m.size()) + " other bytes");
  return Reply{std::string(m.begin(), m.end() - 1)};
}

// Waits for the daemon's answer, but no longer than the time-out allows for each read. NotDecoded
// derives from Failure, so it is ignored too.
void Connection::quit() {
  try {
    send_command("QUIT");
    receive_reply();
  } catch (const Failure&) {
  }
}

}  // namespace tarvexctl
