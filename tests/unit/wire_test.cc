// Receiving with time-outs, replies, SOCKS5 address fields and UDP headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"

namespace tarvex {
namespace {

// Two connected stream sockets, closed at the end of the test.
struct Pair {
  // -1 marks an end that is not open. A test that closes an end itself must set it back to -1, or
  // the destructor would close that number a second time.
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // The :: is needed because this method hides the system call of the same name.
  void send(const std::string& s) const {
    ASSERT_EQ(::send(b, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  // Takes what the code under test wrote to the other end, up to 64 bytes, and gives "" when
  // nothing is waiting.
  std::string drain() const {
    uint8_t buf[64];
    ssize_t n = recv(b, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), n) : std::string();
  }
};

TEST(RecvUntil, CountAndTerminator) {
  uint8_t buf[64];
  {
    Pair p;
    p.send("12345");
    // Two bytes are wanted but five are returned: the count is a minimum, and the result tells how
    // much the buffer now holds.
    EXPECT_EQ(recv_until(nullptr, p.a, 1000, buf, sizeof buf, 2, 0), 5);
    EXPECT_EQ(std::memcmp(buf, "12345", 5), 0);  // the surplus stays behind
  }
  {
    Pair p;
    p.send(std::string("user\0more", 9));
    // A count of -1 means to read until the terminator, here 0, has come. The result is again all
    // that was received, 4 + 1 + 4 = 9, not the terminator's position.
    EXPECT_EQ(recv_until(nullptr, p.a, 1000, buf, sizeof buf, -1, 0), 9);
  }
  {
    Pair p;
    // The first piece has no terminator, so the call has to wait again; the two pieces add up to 4
    // bytes.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p.send("ab");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p.send(std::string("c\0", 2));
    });
    EXPECT_EQ(recv_until(nullptr, p.a, 5000, buf, sizeof buf, -1, 0), 4);
    // The thread uses p by reference, so it must end before p is destroyed.
    late.join();
  }
}

TEST(RecvUntil, Failures) {
  uint8_t buf[8];
  {
    Pair p;  // nothing comes
    EXPECT_EQ(recv_until(nullptr, p.a, 50, buf, sizeof buf, 1, 0), -1);
  }
  {
    Pair p;  // the peer goes away half-way
    p.send("x");
    close(p.b);
    p.b = -1;
    // One of the four wanted bytes came before the end of the stream; a partial message counts as
    // a failure, not as a result of 1.
    EXPECT_EQ(recv_until(nullptr, p.a, 1000, buf, sizeof buf, 4, 0), -1);
  }
  {
    Pair p;  // more wanted than the buffer holds
    p.send("0123456789");
    // The size passed is 4 although the array has 8, so a count of 10 can never be met.
    EXPECT_EQ(recv_until(nullptr, p.a, 1000, buf, 4, 10, 0), -1);
  }
  {
    Pair p;  // no terminator in a full buffer
    p.send("abcdefgh");
    // Eight letters fill the buffer exactly, leaving no room in which a terminator could still
    // arrive.
    EXPECT_EQ(recv_until(nullptr, p.a, 1000, buf, sizeof buf, -1, 0), -1);
  }
}

TEST(RecvUntil, TimeOutCountsForEachWaitAnew) {
  Pair p;
  // The bytes come at about 300, 600 and 900 ms. One limit of 800 ms for the whole call would run
  // out with only two of the three received.
  std::thread trickle([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      p.send("z");
    }
  });
  uint8_t buf[8];
  // 900 ms in all, never more than 300 ms between two bytes.
  EXPECT_EQ(recv_until(nullptr, p.a, 800, buf, sizeof buf, 3, 0), 3);
  trickle.join();
}

// Takes the port in host order. inet_addr already returns network order, so only the port is
// converted.
sockaddr_in sa(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(dotted);
  a.sin_port = htons(port);
  return a;
}

TEST(SendSocksReply, BothVersions) {
  ClientRecord client;
  client.buffer_size = kClientBufferSize;
  client.buffer = std::make_unique<uint8_t[]>(kClientBufferSize);
  Pair p;
  ASSERT_EQ(send_socks_reply(client, p.a, sa("1.2.3.4", 0x1f90), 0, 5), 0);
  // Version, code, a zero byte, address type 1, then address and port. The explicit length keeps
  // the zero bytes in the comparison.
  EXPECT_EQ(p.drain(), std::string("\x05\x00\x00\x01\x01\x02\x03\x04\x1f\x90", 10));
  ASSERT_EQ(send_socks_reply(client, p.a, sa("1.2.3.4", 0x1f90), 91, 4), 0);
  // Version 4 has another layout: a zero byte, the code (91 is 0x5b), and the port before the
  // address.
  EXPECT_EQ(p.drain(), std::string("\x00\x5b\x1f\x90\x01\x02\x03\x04", 8));
  // Any version but 4 and 5 is expected to give 1 and write nothing, which the empty drain
  // confirms.
  EXPECT_EQ(send_socks_reply(client, p.a, sa("1.2.3.4", 80), 0, 6), 1);
  EXPECT_EQ(p.drain(), "");
}

TEST(ParseSocksAddress, Table) {
  struct Case {
    uint8_t type;
    std::string field;
    uint8_t result;
    const char* addr;
    uint16_t port;
  } cases[] = {
      {1, std::string("\x0a\x00\x00\x01\x00\x50", 6), 0, "10.0.0.1", 80},
      {3, std::string("\x09localhost\x01\xbb", 12), 0, "127.0.0.1", 443},
      {3,
       std::string("\x09"
                   "127.0.0.9\x00\x16",
                   12),
       0, "127.0.0.9", 22},
      // A name is resolved whole: with a NUL inside it names no host.
      {3,
       std::string("\x0b"
                   "127.0.0.9\0x"
                   "\x00\x16",
                   14),
       4, nullptr, 0},
      {3, std::string("\x0elocalhost\0evil\x00\x50", 17), 4, nullptr, 0},
      {3, std::string("\x14no-such-host.invalid\x00\x50", 23), 4, nullptr, 0},
      {4, std::string(18, '\x01'), 8, nullptr, 0},
      {9, std::string("\x01\x02\x03\x04\x00\x50", 6), 8, nullptr, 0},
  };
  for (const Case& c : cases) {
    wire::Address field;
    ASSERT_TRUE(wire::decode_address(
                    static_cast<wire::AddressType>(c.type),
                    {reinterpret_cast<const uint8_t*>(c.field.data()), c.field.size()}, &field)
                    .is_done());
    platform::Endpoint out;
    uint8_t rc = parse_socks_address(nullptr, field, &out);
    EXPECT_EQ(rc, c.result) << int(c.type) << " " << c.field.size();
    if (c.addr && rc == 0) {
      EXPECT_EQ(out.family(), AF_INET);
      EXPECT_EQ(out.ipv4_net(), inet_addr(c.addr));
      EXPECT_EQ(ntohs(out.port_net()), c.port);
    }
  }
}

TEST(Socks5UdpHeader, WrapLimits) {
  ClientRecord client;
  client.buffer_size = kClientBufferSize;
  client.buffer = std::make_unique<uint8_t[]>(kClientBufferSize);
  platform::Endpoint to = sa("9.8.7.6", 0x1234);
  std::memset(client.buffer.get(), 0xAB, 32757);
  int length = 32757;
  ASSERT_EQ(socks5_udp_header(client, &length, &to, kUdpWrap), 0);
  EXPECT_EQ(length, 32767);
  EXPECT_EQ(std::memcmp(client.buffer.get(), "\0\0\0\x01\x09\x08\x07\x06\x12\x34", 10), 0);
  EXPECT_EQ(client.buffer[10], 0xAB);
  EXPECT_EQ(client.buffer[32766], 0xAB);
  length = 32758;
  EXPECT_EQ(socks5_udp_header(client, &length, &to, kUdpWrap), 1);
  EXPECT_EQ(length, 32758);
}

TEST(Socks5UdpHeader, UnwrapTable) {
  struct Case {
    std::string datagram;
    int result;
    int stripped;
  } cases[] = {
      {std::string("\0\0\0\x01\x0a\0\0\x01\0\x35payload", 17), 0, 10},
      {std::string("\0\0\0\x03\x09localhost\0\x35hi", 18), 0, 16},
      {std::string("\0\0\x01\x01\x0a\0\0\x01\0\x35payload", 17), 1, 0},  // fragment 1
      {std::string("\0\x01\0\x01\x0a\0\0\x01\0\x35payload", 17), 1, 0},  // reserved byte
      {std::string("\0\0\0\x01\x0a\0\0", 7), 1, 0},                      // short header
      {std::string("\0\0\0\x03\x20short", 10), 1, 0},                    // name past the end
      {std::string("\0\0\0\x04", 4) + std::string(18, '\x01'), 1, 0},    // IPv6
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.datagram.begin(), c.datagram.end());
    int length = static_cast<int>(buf.size());
    platform::Endpoint from;
    EXPECT_EQ(socks5_udp_header(nullptr, buf.data(), &length, &from, kUdpUnwrap), c.result)
        << c.datagram.size();
    if (c.result == 0) {
      EXPECT_EQ(length, static_cast<int>(c.datagram.size()) - c.stripped);
      EXPECT_EQ(std::memcmp(buf.data(), c.datagram.data() + c.stripped, length), 0);
      EXPECT_EQ(ntohs(from.port_net()), 53);
    }
  }
}

}  // namespace
}  // namespace tarvex
