// test: walks a TCP mapper through its login exchange from the outside and
// prints every packet, so an administrator can see where a login fails.
// Exit status 0 when the mapper accepted the credentials, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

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

void hex_dump(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  for (uint8_t b : bytes) std::printf("%02X ", b);
  std::printf("\n");
}

bool send_all_once(int fd, std::span<const uint8_t> packet) {
  ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  std::printf("send %d\n", static_cast<int>(n));
  return n == static_cast<ssize_t>(packet.size());
}

// One receive, as the exchange is checked: an answer split across two
// segments counts as too short. Then whether it is `first, second`.
bool receive_answer(int fd, uint8_t* buffer, const char* title, uint8_t first, uint8_t second) {
  ssize_t n = recv(fd, buffer, kBufferSize, 0);
  std::printf("recv %d\n", static_cast<int>(n));
  std::printf("%s", title);
  if (n > 0) hex_dump(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  return n >= 2 && buffer[0] == first && buffer[1] == second;
}

// 1, login length, login, password length, password; lengths are one byte.
size_t build_login(uint8_t* buffer, std::string_view login, std::string_view password,
                   size_t* shown) {
  const size_t ulen = login.size() % 256;
  const size_t plen = password.size() % 256;
  size_t at = 0;
  buffer[at++] = 1;
  buffer[at++] = static_cast<uint8_t>(ulen);
  std::memcpy(buffer + at, login.data(), ulen);
  at += ulen;
  buffer[at++] = static_cast<uint8_t>(plen);
  *shown = at;  // the password itself is never printed
  std::memcpy(buffer + at, password.data(), plen);
  return at + plen;
}

int probe(const char* ip, const char* port, std::string_view login, std::string_view password) {
  uint8_t buffer[kBufferSize];
  Socket s(socket(AF_INET, SOCK_STREAM, 0));
  std::printf("socket %d\n", s.fd());
  if (s.fd() < 0) return 1;

  sockaddr_in mapper{};
  mapper.sin_family = AF_INET;
  mapper.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  mapper.sin_addr.s_addr = inet_addr(ip);
  int rc = connect(s.fd(), reinterpret_cast<const sockaddr*>(&mapper), sizeof mapper);
  std::printf("connect %d\n", rc);
  if (rc != 0) return 1;

  const uint8_t offer[] = {1, 1, 2};  // version 1, one method: user name and password
  if (!send_all_once(s.fd(), offer)) return 1;
  if (!receive_answer(s.fd(), buffer, "Choosed auth method response: \n", 1, 2)) return 1;

  size_t shown = 0;
  size_t length = build_login(buffer, login, password, &shown);
  std::printf("Auth packet: \n");
  hex_dump(std::span<const uint8_t>(buffer, shown));
  if (!send_all_once(s.fd(), std::span<const uint8_t>(buffer, length))) return 1;
  if (!receive_answer(s.fd(), buffer, "Auth response: \n", 1, 0)) return 1;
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
  return probe(argv[1], argv[2], argv[3], argv[4]);
}
