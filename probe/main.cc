// test: walks a TCP mapper through its login exchange from the outside and
// prints every packet, so an administrator can see where a login fails.
// Exit status 0 when the mapper accepted the credentials, 1 otherwise; a
// failure ends with one line "Failed: " and the reason.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "probe/bounded_io.h"
#include "probe/login_packets.h"

namespace {

constexpr size_t kBufferSize = 1024;

// Closes the connection however the probe ends.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int fail(const std::string& why) {
  std::printf("Failed: %s\n", why.c_str());
  return 1;
}

void hex_dump(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  for (uint8_t b : bytes) std::printf("%02X ", b);
  std::printf("\n");
}

// One send of the whole packet; false with *why filled when it fell short.
bool send_once(int fd, std::span<const uint8_t> packet, std::string* why) {
  ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  int error = errno;
  std::printf("send %d\n", static_cast<int>(n));
  if (n == static_cast<ssize_t>(packet.size())) return true;
  *why = probe::send_failure(n, packet.size(), error);
  return false;
}

// One receive, as the exchange is checked: an answer split across two
// segments counts as too short. Returns the count; *why is set on failure.
ssize_t receive_answer(int fd, uint8_t* buffer, const char* title, std::string* why) {
  ssize_t n = probe::recv_bounded(fd, buffer, kBufferSize, why);
  std::printf("recv %d\n", static_cast<int>(n));
  std::printf("%s", title);
  if (n > 0) hex_dump(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  if (n == 1) *why = "answer of 1 byte, 2 expected";
  return n;
}

int probe_mapper(const char* host, const char* port, std::string_view login,
                 std::string_view password) {
  std::string why;
  // An IPv4 address or name, as ever; an IPv6 address as written.
  sockaddr_in mapper{};
  mapper.sin_family = AF_INET;
  mapper.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  sockaddr_in6 mapper6{};
  mapper6.sin6_family = AF_INET6;
  mapper6.sin6_port = mapper.sin_port;
  const bool ipv6 = probe::parse_ipv6(host, &mapper6.sin6_addr);
  if (!ipv6 && !probe::resolve_ipv4(host, &mapper.sin_addr, &why)) return fail(why);
  const sockaddr* to = ipv6 ? reinterpret_cast<const sockaddr*>(&mapper6)
                            : reinterpret_cast<const sockaddr*>(&mapper);
  const socklen_t to_len = ipv6 ? sizeof mapper6 : sizeof mapper;

  Socket s(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  int error = errno;
  std::printf("socket %d\n", s.fd());
  if (s.fd() < 0) return fail(std::string("socket: ") + std::strerror(error));
  int rc = probe::connect_bounded(s.fd(), to, to_len, &why);
  std::printf("connect %d\n", rc);
  if (rc != 0) return fail(why);

  uint8_t buffer[kBufferSize];
  if (!send_once(s.fd(), probe::kOffer, &why)) return fail(why);
  ssize_t n = receive_answer(s.fd(), buffer, "Choosed auth method response: \n", &why);
  if (n < 2) return fail(why);
  if (why = probe::method_refusal(buffer); !why.empty()) return fail(why);

  size_t shown = 0;
  size_t length = probe::build_login(buffer, login, password, &shown);
  std::printf("Auth packet: \n");
  hex_dump(std::span<const uint8_t>(buffer, shown));
  if (!send_once(s.fd(), std::span<const uint8_t>(buffer, length), &why)) return fail(why);
  n = receive_answer(s.fd(), buffer, "Auth response: \n", &why);
  if (n < 2) return fail(why);
  if (why = probe::login_refusal(buffer); !why.empty()) return fail(why);
  std::printf("Auth passed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every line is seen in order even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 5) {
    std::printf("test <mapper ip> <mapper port> <login> <password>\n");
    return 1;
  }
  return probe_mapper(argv[1], argv[2], argv[3], argv[4]);
}
