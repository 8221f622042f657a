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
#include <string>
#include <vector>

namespace tarvexctl {

namespace tc = tarvex::control;

namespace {

using Clock = std::chrono::steady_clock;

// Splits host:port; the port is required, a number from 1 to 65535.
void split_server(const std::string& server, std::string* host, std::string* port) {
  auto colon = server.rfind(':');
  if (server.empty())
    throw Failure(kExitUsage, "no daemon given: -s host:port or 'server' in the client settings");
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size())
    throw Failure(kExitUsage, "the server '" + server + "' is not host:port");
  *host = server.substr(0, colon);
  *port = server.substr(colon + 1);
  if (port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(*port) < 1 || std::stoi(*port) > 65535)
    throw Failure(kExitUsage, "the port of '" + server + "' is not a number from 1 to 65535");
}

int connect_within(const std::string& server, int timeout_ms) {
  std::string host, port;
  split_server(server, &host, &port);
  addrinfo hints{};
  // A name is the daemon's IPv4 address; an IPv6 one is written in
  // brackets, [addr]:port, whose colons are not the port's.
  hints.ai_family = AF_INET;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    hints.ai_family = AF_INET6;
  }
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    throw Failure(kExitNoConnection, "cannot resolve " + server + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const char* awaited(Awaiting a) {
  switch (a) {
    case Awaiting::kGreeting:
      return "the daemon's greeting";
    case Awaiting::kLoginAnswer:
      return "the answer to the login";
    case Awaiting::kReply:
      return "a reply";
    case Awaiting::kRest:
      return "the rest of a message";
    case Awaiting::kNothing:
      break;
  }
  return "nothing";
}

// What most likely lies behind a connection that ended (the daemon closed
// it, or the wait timed out) while a was awaited.
std::string likely_cause(Awaiting a, bool timed_out) {
  if (a == Awaiting::kGreeting && !timed_out)
    return " (is this address in controlips? or do 8 other connections wait for their login?)";
  if (a == Awaiting::kLoginAnswer && timed_out)
    return " (the daemon serves one control session at a time: is another one running?)";
  return "";
}

}  // namespace

void check_server(const std::string& server) {
  std::string host, port;
  split_server(server, &host, &port);
}

Connection::Connection(const Settings& s, const Module& m, const tarvex::SecretBytes& key,
                       std::string_view password)
    : timeout_ms_(s.timeout_s * 1000), server_(s.server), module_(m), key_(key) {
  if (s.login.empty())
    throw Failure(kExitUsage, "no login: give -u LOGIN or 'login' in the client settings");
  fd_ = connect_within(s.server, timeout_ms_);

  // Both greetings go out at once; the daemon sends its own only to an
  // address that controlips lets in.
  tc::Nonce own = tc::random_nonce();
  auto greeting = tc::make_greeting(own);
  write_all(greeting.data(), greeting.size(), Awaiting::kGreeting);
  uint8_t header[2];
  read_exact(header, 2, Awaiting::kGreeting);
  uint8_t body[tc::kGreetingBodySize];
  tc::Nonce theirs{};
  if (tc::frame_length(header) != sizeof body) lost("the daemon does not speak this protocol");
  read_exact(body, sizeof body, Awaiting::kGreeting);
  const int version = tc::greeting_version(body, &theirs);
  if (version < 0) lost("the daemon does not speak this protocol");
  if (version != tc::kProtocolVersion)
    lost("the daemon speaks control protocol version " + std::to_string(version) +
         ", this tarvexctl version " + std::to_string(tc::kProtocolVersion) +
         ": use a tarvexctl of the daemon's release");
  // A connect to a free local port can meet itself (the kernel may pick that
  // port as the source): then the "daemon" is this program's own echo.
  if (theirs == own) throw Failure(kExitNoConnection, "connection refused by " + s.server);
  keys_ = std::make_unique<tc::SessionKeys>(key_, theirs, own, tc::Direction::kToDaemon);

  tarvex::SecretBytes credentials;
  credentials.reserve(s.login.size() + 1 + password.size());
  credentials.insert(credentials.end(), s.login.begin(), s.login.end());
  credentials.push_back(':');
  credentials.insert(credentials.end(), password.begin(), password.end());
  send(credentials);
  Reply r;
  try {
    r = receive_reply(Awaiting::kLoginAnswer);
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
}

[[noreturn]] void Connection::lost(const std::string& what) {
  throw Failure(kExitNoConnection, what + " (" + server_ + ")");
}

[[noreturn]] void Connection::closed(const std::string& what) {
  throw ConnectionClosed(kExitNoConnection, what + " (" + server_ + ")");
}

void Connection::read_exact(uint8_t* buf, size_t n, Awaiting a) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  const std::string waiting = std::string(" waiting for ") + awaited(a);
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) lost("time-out" + waiting + likely_cause(a, true));
    ssize_t r = ready < 0 ? -1 : recv(fd_, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECONNRESET)
      closed("connection reset by the daemon while" + waiting + likely_cause(a, false));
    if (r < 0)
      lost("connection lost while" + waiting + ": " + std::strerror(errno) +
           likely_cause(a, false));
    if (r == 0) closed("connection closed by the daemon while" + waiting + likely_cause(a, false));
    got += static_cast<size_t>(r);
  }
}

void Connection::write_all(const uint8_t* buf, size_t n, Awaiting a) {
  while (n > 0) {
    ssize_t w = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0)
      lost(std::string("connection lost: ") + std::strerror(errno) + likely_cause(a, false));
    buf += w;
    n -= static_cast<size_t>(w);
  }
}

void Connection::send(std::span<const uint8_t> text, size_t room) {
  tc::MessageKey k = keys_->send_key();
  auto encoded_size = [&](size_t n) -> long {
    return module_.bufsize(static_cast<int32_t>(n), 1, k.data(), 0);
  };
  const size_t padded_size = tc::padded_size(text.size(), tc::largest_fitting(room, encoded_size));
  if (padded_size == 0) throw Failure(kExitUsage, "message too long for a control frame");
  const tarvex::SecretBytes padded = tc::pad_message(text, padded_size);
  const int32_t size = static_cast<int32_t>(encoded_size(padded.size()));
  if (padded.empty() || size <= 0 || static_cast<size_t>(size) > room)
    throw Failure(kExitUsage, "message too long for a control frame");
  std::vector<uint8_t> frame(tc::kFrameHeaderSize + static_cast<size_t>(size));
  int32_t len = size;
  int32_t rc = module_.encode(k.data(), padded.data(), static_cast<int32_t>(padded.size()),
                              frame.data() + tc::kFrameHeaderSize, &len, 0);
  if (rc != 0 || len < 0 || len > size)
    throw Failure(kExitUsage, "the rsa module failed to encode: " + std::to_string(rc));
  keys_->count_sent();
  tc::put_frame_length(static_cast<uint16_t>(len), frame.data());
  write_all(frame.data(), tc::kFrameHeaderSize + static_cast<size_t>(len), Awaiting::kNothing);
}

void Connection::send_command(std::string_view command) {
  last_command_ = command;
  send(std::span(reinterpret_cast<const uint8_t*>(command.data()), command.size()));
}

tarvex::SecretBytes Connection::receive(Awaiting a) {
  uint8_t header[2];
  read_exact(header, 2, a);
  size_t length = tc::frame_length(header);
  std::vector<uint8_t> body(length);
  read_exact(body.data(), length, Awaiting::kRest);
  tc::MessageKey k = keys_->receive_key();
  int32_t size = module_.bufsize(static_cast<int32_t>(length), 0, k.data(), 0);
  tarvex::SecretBytes text(size > 0 ? static_cast<size_t>(size) : 1);
  int32_t len = static_cast<int32_t>(length);
  int32_t rc = module_.decode(k.data(), body.data(), len, text.data(), &len, 0);
  const long unpadded = rc == 0 && len >= 0 && len <= size
                            ? tc::unpadded_size({text.data(), static_cast<size_t>(len)})
                            : -1;
  if (unpadded < 0)
    throw NotDecoded(kExitNoConnection,
                     "a message from the daemon does not decode (" + server_ + ")");
  keys_->count_received();
  text.resize(static_cast<size_t>(unpadded));
  return text;
}

Reply Connection::receive_reply(Awaiting a) {
  tarvex::SecretBytes m = receive(a);
  if (!is_reply(m)) lost("expected a reply, got " + std::to_string(m.size()) + " other bytes");
  return as_reply(m);
}

bool Connection::quit() {
  if (ended_) return false;
  ended_ = true;
  try {
    send_command("QUIT");
    receive_reply();
    return true;
  } catch (const Failure&) {
    return false;
  }
}

bool Connection::closed_by_daemon() const {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  uint8_t b;
  const ssize_t r = recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace tarvexctl
