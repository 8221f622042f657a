// A balancer's PROXY header read off a connection: exactly its bytes are
// taken, whatever arrives with it or after it stays in the socket, and a
// header that is wrong, cut or late is refused.
#include "daemon/listen/proxy_intake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarvex {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// The s suffix matters: the fifth byte is NUL, and a plain literal would end there after 4 bytes
// instead of giving all 12.
const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;
const std::string kGreeting = "\x05\x01\x00"s;

// Version 2 for TCP over IPv4, 10.1.2.7:59124 to 192.0.2.10:1080, with
// records of extra bytes after the addresses.
std::string v2_tcp4(const std::string& records = "") {
  // Both addresses, then both ports, in network order: 0xe6f4 is 59124 and 0x0438 is 1080, 12
  // bytes in all before the records.
  const std::string body = "\x0a\x01\x02\x07\xc0\x00\x02\x0a\xe6\xf4\x04\x38"s + records;
  // 0x21 is version 2 with the PROXY command, 0x11 is TCP over IPv4. The length covers the body
  // alone, high byte first: 12 gives 00 0c, and a 4-byte record makes it 16, 00 10. Without
  // records the whole header is 28 bytes.
  return kSignature + "\x21\x11"s + char(body.size() >> 8) + char(body.size() & 0xff) + body;
}

// A connected stream pair in place of a real connection: the intake reads from ours, the test
// plays the balancer on peer. The destructor closes both ends, so an ASSERT that leaves a test
// early leaks nothing; a copy would close them twice.
struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    close(ours);
    if (peer >= 0) close(peer);
  }
  void send(const std::string& s) const {
    // A failed ASSERT leaves only this helper, so the calling test or sender thread goes on.
    ASSERT_EQ(::send(peer, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  std::string left_in_socket() const {
    char buf[256];
    // MSG_DONTWAIT keeps an empty socket from blocking the test. No data, a closed peer and an
    // error all come back as an empty string.
    ssize_t n = recv(ours, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

std::string dotted(const platform::Endpoint& a) { return platform::endpoint_string(a); }

// Two cases lean on the length field. The UNIX one announces 0x00d8 = 216 bytes, which must be
// skipped so that only the x after them stays. The last announces 0x0201 = 513 and sends none of
// them with the peer still open, so it has to be refused from the length alone, not after a wait
// for the body.
TEST(ProxyIntake, TakesExactlyTheHeader) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other
    ProxyIntake result;
    const char* client;  // for kClient
    const char* target;
    std::string left;  // what the client's own reader then finds
  } cases[] = {
      {"version 1 with the greeting in its segment",
       {"PROXY TCP4 10.1.2.7 192.0.2.10 59124 1080\r\n" + kGreeting},
       ProxyIntake::kClient,
       "10.1.2.7:59124",
       "192.0.2.10:1080",
       kGreeting},
      {"version 2 with records and the greeting",
       {v2_tcp4("\x04\x00\x01x"s) + kGreeting},
       ProxyIntake::kClient,
       "10.1.2.7:59124",
       "192.0.2.10:1080",
       kGreeting},
      {"version 2 in three pieces, the greeting with the last",
       {v2_tcp4().substr(0, 5), v2_tcp4().substr(5, 12), v2_tcp4().substr(17) + kGreeting},
       ProxyIntake::kClient,
       "10.1.2.7:59124",
       "192.0.2.10:1080",
       kGreeting},
      {"version 1 a byte at a time",
       [] {
         std::vector<std::string> bytes;
         // 43 pieces of one byte, so the reader has to carry its state across every possible split
         // of the line.
         for (char c : "PROXY TCP4 10.1.2.7 192.0.2.10 59124 1080\r\n"s) bytes.push_back({c});
         return bytes;
       }(),
       ProxyIntake::kClient, "10.1.2.7:59124", "192.0.2.10:1080", ""},
      {"an IPv4-mapped client unmapped",
       {"PROXY TCP6 ::ffff:10.1.2.7 ::ffff:192.0.2.10 59124 1080\r\nrest"},
       ProxyIntake::kClient,
       "10.1.2.7:59124",
       "192.0.2.10:1080",
       "rest"},
      {"a health check's LOCAL header",
       {kSignature + "\x20\x00\x00\x00"s + kGreeting},
       ProxyIntake::kLocal,
       nullptr,
       nullptr,
       kGreeting},
      {"PROXY UNKNOWN",
       {"PROXY UNKNOWN\r\n" + kGreeting},
       ProxyIntake::kLocal,
       nullptr,
       nullptr,
       kGreeting},
      {"a UNIX family as LOCAL",
       {kSignature + "\x21\x31\x00\xd8"s + std::string(216, 'u') + "x"},
       ProxyIntake::kLocal,
       nullptr,
       nullptr,
       "x"},
      {"an IPv6 client",
       {"PROXY TCP6 2001:db8::7 2001:db8::a 59124 1080\r\n"},
       ProxyIntake::kIpv6,
       nullptr,
       nullptr,
       ""},
      {"a SOCKS greeting without a header",
       {kGreeting},
       ProxyIntake::kMalformed,
       nullptr,
       nullptr,
       kGreeting},
      {"a line without its LF",
       {"PROXY TCP4 10.1.2.7 192.0.2.10 59124 1080\rX"},
       ProxyIntake::kMalformed,
       nullptr,
       nullptr,
       ""},
      {"version 2 longer than its cap",
       {kSignature + "\x21\x11\x02\x01"s},
       ProxyIntake::kMalformed,
       nullptr,
       nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // Sending from a second thread lets the reader start on an unfinished header; the pause makes
    // it likely, not certain, that pieces arrive apart.
    std::thread sender([&] {
      for (const std::string& piece : c.pieces) {
        pair.send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    ProxiedClient named;
    const ProxyIntake got =
        read_proxy_header(pair.ours, Clock::now() + std::chrono::seconds(10), &named);
    // Joined before the leftover check, as the non-blocking read there would miss bytes not sent
    // yet, and before pair, which the thread uses by reference, goes away.
    sender.join();
    EXPECT_EQ(got, c.result);
    if (c.client) {
      EXPECT_EQ(dotted(named.client), c.client);
      EXPECT_EQ(dotted(named.target), c.target);
    }
    // Malformed bytes are left where they were: the connection is closed.
    if (got != ProxyIntake::kMalformed) {
      EXPECT_EQ(pair.left_in_socket(), c.left);
    }
  }
}

TEST(ProxyIntake, RefusesAHeaderCutOrLate) {
  {
    SCOPED_TRACE("the balancer closes inside the header");
    Pair pair;
    // 20 of 28 bytes: the signature, the fixed fields and 4 of the 12 address bytes, so the reader
    // already knows that 8 more are due.
    pair.send(v2_tcp4().substr(0, 20));
    // Ends the stream after those bytes but keeps the descriptor open for the destructor to close.
    shutdown(pair.peer, SHUT_WR);
    ProxiedClient named;
    EXPECT_EQ(read_proxy_header(pair.ours, Clock::now() + std::chrono::seconds(10), &named),
              ProxyIntake::kCut);
  }
  {
    SCOPED_TRACE("half a header, then nothing until the deadline");
    Pair pair;
    pair.send("PROXY TCP4 10.1.2.7 ");
    ProxiedClient named;
    // The deadline and the check below count from the same instant, so giving up early by any
    // amount fails the test.
    const auto start = Clock::now();
    EXPECT_EQ(read_proxy_header(pair.ours, start + std::chrono::milliseconds(100), &named),
              ProxyIntake::kTimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  }
}

TEST(ProxyIntake, KnowsTheBalancersByAddress) {
  const std::list<AddressRange> ranges = {{inet_addr("10.0.0.5"), inet_addr("10.0.0.5")},
                                          {inet_addr("10.0.1.0"), inet_addr("10.0.1.255")}};
  const auto at = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(text);
    return a;
  };
  EXPECT_TRUE(from_balancer(at("10.0.0.5"), ranges));
  EXPECT_TRUE(from_balancer(at("10.0.1.200"), ranges));
  EXPECT_FALSE(from_balancer(at("10.0.0.6"), ranges));
  // With no ranges configured nobody counts as a balancer.
  EXPECT_FALSE(from_balancer(at("10.0.0.5"), {}));
}

}  // namespace
}  // namespace tarvex
