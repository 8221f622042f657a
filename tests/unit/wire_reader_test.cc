// Reading one message after another off a connection: bytes beyond the
// message in hand stay for the next one, or in the socket when asked to.
#include "daemon/session/wire_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "daemon/session/client_record.h"

namespace tarvex {
namespace {

using namespace std::string_literals;

// Checks WireReader over a local socket pair: a test writes to the peer end, and the reader, built
// on the client record and the other end, collects the bytes in the record's buffer. Bytes come in
// hand through fill or read; the decoder passed to read reports how many bytes its message took,
// and take releases them before the next message is decoded. Bytes left over are then looked for
// in the reader, in the record or in the socket, depending on the mode under test.
struct Connection {
  int ours = -1, peer = -1;
  ClientRecord client;
  explicit Connection(int buffer_size = kClientBufferSize) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
    client.timeout_ms = 200;
    client.buffer_size = buffer_size;
    client.buffer = std::make_unique<uint8_t[]>(buffer_size);
  }
  ~Connection() {
    close(ours);
    close(peer);
  }
  void send(const std::string& s) const {
    ASSERT_EQ(::send(peer, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  // Removes what it returns, up to 64 bytes. MSG_DONTWAIT makes an empty socket give "" at once
  // instead of blocking the test.
  std::string left_in_socket() const {
    char buf[64];
    ssize_t n = recv(ours, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, n) : "";
  }
};

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

TEST(WireReader, MessagesSentAheadStayForTheNextStep) {
  Connection c;
  std::string request = "\x05\x01\x00\x03\x01z\x00\x50"s;
  // One send carries 3 + 8 + 7 = 18 bytes: greeting, request and payload. The s suffix keeps the
  // zero bytes, where a plain C string would end.
  c.send("\x05\x01\x00"s + request + "payload");
  WireReader reader(c.client, c.ours);
  ASSERT_TRUE(reader.fill(2));
  wire::Greeting greeting;
  wire::Parse p = reader.read([&](wire::Bytes in) { return wire::decode_greeting(in, &greeting); });
  ASSERT_TRUE(p.is_done());
  reader.take(p.size);
  // Nothing more comes from the peer: the request must already be in hand.
  wire::Socks5Message message;
  p = reader.read([&](wire::Bytes in) { return wire::decode_socks5(in, &message); });
  ASSERT_TRUE(p.is_done());
  EXPECT_EQ(message.address.name, "z");
  reader.take(p.size);
  reader.keep_for_relay();
  EXPECT_EQ(std::string(c.client.client_pending.begin(), c.client.client_pending.end()), "payload");
  EXPECT_TRUE(reader.data().empty());
}

TEST(WireReader, BytesInHandMoveUpWhenMoreIsReceived) {
  Connection c(8);
  WireReader reader(c.client, c.ours);
  c.send("abcdef");
  ASSERT_TRUE(reader.fill(6));
  // Leaves only "f" in hand; with the seven bytes sent next that makes exactly the eight the
  // buffer holds.
  reader.take(5);
  c.send("ghijklm");
  // Eight bytes fit only once the used five are gone.
  ASSERT_TRUE(reader.fill(8));
  EXPECT_EQ(str(reader.data()), "fghijklm");
}

TEST(WireReader, ExactModeLeavesWhatFollowsInTheSocket) {
  auto choice = [](WireReader& reader) {
    wire::MethodChoice m;
    return reader.read([&](wire::Bytes in) { return wire::decode_method_choice(in, &m); });
  };
  auto greeting = [](WireReader& reader) {
    wire::Greeting g;
    if (!reader.fill(2)) return wire::Parse::more(2);
    return reader.read([&](wire::Bytes in) { return wire::decode_greeting(in, &g); });
  };
  auto user_id = [](WireReader& reader) {
    wire::Socks4Request r;
    return reader.read([&](wire::Bytes in) { return wire::decode_socks4_request(in, &r); });
  };
  struct Case {
    const char* name;
    // std::function lets lambdas of different types share one table.
    std::function<wire::Parse(WireReader&)> read;
    std::string message;
  } cases[] = {
      {"a next server's method choice", choice, "\x05\x00"s},
      {"a greeting whose Auth module reads on", greeting, "\x05\x02\x00\x82"s},
      {"a text up to its NUL", user_id, "\x04\x01\x00\x50\x7f\x00\x00\x01me\0"s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    // Sent in one piece, so a reader that asks the socket for more than the message needs would
    // swallow part of the text after it.
    c.send(k.message + "what follows");
    WireReader reader(c.client, c.ours, WireReader::Mode::kExact);
    // The sizes are 2, 4 and 11; the last is eight fixed bytes plus "me" and its NUL.
    EXPECT_EQ(k.read(reader), wire::Parse::done(k.message.size()));
    EXPECT_EQ(c.left_in_socket(), "what follows");
  }
}

TEST(WireReader, TextsThatNeverEnd) {
  auto user_id = [](WireReader& reader) {
    wire::Socks4Request r;
    return reader.read([&](wire::Bytes in) { return wire::decode_socks4_request(in, &r); });
  };
  {
    Connection c(32);  // the user id runs past the buffer
    c.send("\x04\x01\x00\x50\x7f\x00\x00\x01"s + std::string(40, 'u'));
    WireReader reader(c.client, c.ours);
    EXPECT_TRUE(user_id(reader).needs_more());
  }
  {
    Connection c;  // the client stops sending
    c.send("\x04\x01\x00\x50\x7f\x00\x00\x01user"s);
    // Ends the stream after "user" but keeps the descriptor open, so the destructor can still
    // close it.
    shutdown(c.peer, SHUT_WR);
    WireReader reader(c.client, c.ours);
    EXPECT_TRUE(user_id(reader).needs_more());
  }
  {
    Connection c;  // the NUL comes in a later piece
    c.send("\x04\x01\x00\x50\x7f\x00\x00\x01us"s);
    WireReader reader(c.client, c.ours);
    // Receives the first piece before the second is sent, so the NUL cannot arrive together with
    // the start of the request.
    ASSERT_TRUE(reader.fill(8));
    c.send("er\0"s);
    // Eight fixed bytes, "user" and the NUL make 13.
    EXPECT_EQ(user_id(reader), wire::Parse::done(13));
  }
}

}  // namespace
}  // namespace tarvex
