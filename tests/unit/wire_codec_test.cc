// The SOCKS byte layouts: tables of messages as they come off the wire, good
// and malformed, and the bytes each encoder writes.
#include "daemon/wire/wire_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tarvex::wire {
namespace {

using namespace std::string_literals;

// A view and not a copy, so the string has to live as long as anything that still refers to its
// bytes. A temporary is fine for a call whose decoded text is not looked at later.
Bytes bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Copies by range, so zero bytes survive and the result can be compared with a literal that
// contains them.
std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// For the encoders that return an array of fixed size, such as encode_method_choice, and need no
// output buffer.
template <size_t N>
std::string str(const std::array<uint8_t, N>& b) {
  return {b.begin(), b.end()};
}

// Gives the encoder `room` bytes and returns as many as it reports written. An encoder that
// refuses reports 0, which shows as an empty string in the tables; a small `room` tests the
// refusal for lack of space.
std::string encoded(const std::function<size_t(Out)>& encode, size_t room = 600) {
  std::vector<uint8_t> out(room);
  return {out.begin(), out.begin() + static_cast<long>(encode(out))};
}

// Network byte order, as the decoded and encoded addresses have it, so values can be compared
// without conversion.
uint32_t ip(const char* dotted) { return inet_addr(dotted); }

using Decoder = std::function<Parse(Bytes)>;

// A complete message is still wanting before its last byte, and uses its own
// length however much follows it (what follows is the next step's).
void expect_framed(const Decoder& decode, const std::string& message) {
  // The decoders are called again with a growing buffer as bytes come in, so the result must be
  // steady: wanting for each shorter prefix, done at the full length, and the same result when
  // more follows.
  Parse whole = decode(bytes(message));
  ASSERT_TRUE(whole.is_done()) << testing::PrintToString(message);
  EXPECT_EQ(whole.size, message.size());
  for (size_t n = 0; n < message.size(); ++n) {
    Parse part = decode(bytes(message.substr(0, n)));
    EXPECT_TRUE(part.needs_more()) << n << " of " << testing::PrintToString(message);
    // A size of 0 means that the end is not known yet, as for text that runs up to a zero byte.
    // Any other size must go beyond what is already there, or a reader would wait for nothing.
    if (part.size != 0) {
      EXPECT_GT(part.size, n);
    }
    // Asking for more than the message holds would leave a reader waiting for bytes the peer has
    // no reason to send.
    EXPECT_LE(part.size, message.size());
  }
  EXPECT_EQ(decode(bytes(message + "\x05\x01\x00next step"s)), whole);
}

// The version is handed to the caller and not judged here, which is why a greeting with version 1
// is done. The size is 2 plus the method count: a count of 3 with two methods present asks for 5
// bytes.
TEST(WireCodec, Greeting) {
  struct Case {
    std::string in;
    Parse parse;
    uint8_t version;
    std::string methods;
  } cases[] = {
      {"\x05\x01\x00"s, Parse::done(3), 5, "\x00"s},
      {"\x05\x02\x00\x02"s, Parse::done(4), 5, "\x00\x02"s},
      {"\x01\x01\x02"s, Parse::done(3), 1, "\x02"s},  // the TCP mapper's
      {"\x05\x00"s, Parse::done(2), 5, ""},
      {"\x05"s, Parse::more(2), 0, ""},
      {"\x05\x03\x00\x01"s, Parse::more(5), 0, ""},
  };
  for (const Case& c : cases) {
    Greeting g;
    EXPECT_EQ(decode_greeting(bytes(c.in), &g), c.parse) << testing::PrintToString(c.in);
    // The fields are compared for complete messages alone; the zeros in the other rows are
    // fillers.
    if (!c.parse.is_done()) continue;
    EXPECT_EQ(g.version, c.version);
    EXPECT_EQ(str(g.methods), c.methods);
    expect_framed(
        [](Bytes b) {
          Greeting x;
          return decode_greeting(b, &x);
        },
        c.in);
  }
  // The largest count a byte can hold makes a greeting of 257 bytes, where a size kept in one byte
  // would wrap.
  std::string all(255, '\x02');
  expect_framed(
      [](Bytes b) {
        Greeting x;
        return decode_greeting(b, &x);
      },
      "\x05\xff"s + all);
}

TEST(WireCodec, PasswordRequest) {
  struct Case {
    // Literals are split after a length byte because a hex escape takes in every hex digit that
    // follows it: "\x05alice" in one piece would start with the escape \x05a.
    std::string in;
    Parse parse;
    std::string user, password;
  } cases[] = {
      {"\x01\x05"s
       "alice\x06"s
       "secret",
       Parse::done(14), "alice", "secret"},
      {"\x05\x05"s
       "alice\x06"s
       "secret",
       Parse::done(14), "alice", "secret"},
      {"\x01\x00\x00"s, Parse::done(3), "", ""},
      // Length-delimited: a NUL is part of the field.
      {"\x01\x09"s
       "alice\0xyz\x06"s
       "secret",
       Parse::done(18), "alice\0xyz"s, "secret"},
      {"\x01\x05"s
       "alice\x0b"s
       "secret\0junk"s,
       Parse::done(19), "alice", "secret\0junk"s},
      {"\x01\x05"s
       "ali",
       Parse::more(8), "", ""},
      {"\x01\x05"s
       "alice\x06"s
       "sec",
       Parse::more(14), "", ""},
      {"\x02\x05"s
       "alice\x06"s
       "secret",
       Parse::malformed(), "", ""},
      {"\x00\x05"s, Parse::malformed(), "", ""},
      {"\x01"s, Parse::more(2), "", ""},
  };
  // The wanted size grows in stages. After the byte 5 for the user's length, 8 bytes are asked
  // for, which takes in the password's length; once that is known to be 6, the total becomes 1 + 1
  // + 5 + 1 + 6 = 14. A wrong version is reported from two bytes, before any of this.
  for (const Case& c : cases) {
    PasswordRequest r;
    EXPECT_EQ(decode_password_request(bytes(c.in), &r), c.parse) << testing::PrintToString(c.in);
    if (!c.parse.is_done()) continue;
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.password);
    expect_framed(
        [](Bytes b) {
          PasswordRequest x;
          return decode_password_request(b, &x);
        },
        c.in);
  }
  // Both fields at their limit: 1 + 1 + 255 + 1 + 255 is 513 bytes.
  std::string longest = "\x01\xff"s + std::string(255, 'u') + "\xff"s + std::string(255, 'p');
  PasswordRequest r;
  EXPECT_EQ(decode_password_request(bytes(longest), &r), Parse::done(513));
  EXPECT_EQ(r.user.size(), 255u);
  EXPECT_EQ(r.password.size(), 255u);
}

TEST(WireCodec, ShortReplies) {
  MethodChoice m;
  EXPECT_EQ(decode_method_choice(bytes("\x05\x02"s), &m), Parse::done(2));
  EXPECT_EQ(m.method, Method::kPassword);
  EXPECT_EQ(decode_method_choice(bytes("\x05"s), &m), Parse::more(2));

  struct Case {
    std::string in;
    Parse parse;
    uint8_t version;
    PasswordStatus status;
  } cases[] = {
      {"\x01\x00"s, Parse::done(2), 1, PasswordStatus::kAccepted},
      {"\x05\x00"s, Parse::done(2), 5, PasswordStatus::kAccepted},
      {"\x01\x01"s, Parse::done(2), 1, PasswordStatus::kRefused},
      {"\x02\x00"s, Parse::malformed(), 2, PasswordStatus::kAccepted},
      {"\x01"s, Parse::more(2), 0, PasswordStatus::kRefused},
  };
  // Unlike in the other tables, the fields are checked whatever the result. A malformed reply
  // still shows its version, and one that is incomplete keeps the defaults, among them a status of
  // refused, so a caller that looks too early does not see an acceptance.
  for (const Case& c : cases) {
    PasswordReply r;
    EXPECT_EQ(decode_password_reply(bytes(c.in), &r), c.parse) << testing::PrintToString(c.in);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(WireCodec, Socks5RequestAndReply) {
  std::string v6(16, '\x20');
  // Sizes follow the address type: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6, and 4 + 1 +
  // length + 2 for a name. A name length of 0x14 therefore asks for 27 bytes. One layout serves
  // requests and replies; just the meaning of the code differs.
  struct Case {
    std::string in;
    Parse parse;
    uint8_t code;
    AddressType type;
    uint32_t ipv4;
    std::string name;
    uint16_t port;
  } cases[] = {
      {"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, Parse::done(10), 1, AddressType::kIpv4,
       ip("127.0.0.1"), "", 80},
      {"\x05\x01\x00\x03\x09"s
       "localhost\x01\xbb"s,
       Parse::done(16), 1, AddressType::kName, 0, "localhost", 443},
      // Shorter than an IPv4 request.
      {"\x05\x01\x00\x03\x01"s
       "a\x00\x50"s,
       Parse::done(8), 1, AddressType::kName, 0, "a", 80},
      {"\x05\x01\x00\x03\x0e"s
       "localhost\0evil\x00\x50"s,
       Parse::done(21), 1, AddressType::kName, 0, "localhost\0evil"s, 80},
      {"\x05\x03\x00\x04"s + v6 + "\x00\x35"s, Parse::done(22), 3, AddressType::kIpv6, 0, "", 53},
      // An unknown type is framed as ten bytes and left to the caller.
      {"\x05\x01\x00\x09\x01\x02\x03\x04\x00\x50"s, Parse::done(10), 1, AddressType{9}, 0, "", 0},
      // A reply: code 4, the address the server bound.
      {"\x05\x04\x00\x01\x0a\x00\x00\x02\x12\x34"s, Parse::done(10), 4, AddressType::kIpv4,
       ip("10.0.0.2"), "", 0x1234},
      {"\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, Parse::malformed(), 1, AddressType::kIpv4, 0,
       "", 0},
      {"\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50"s, Parse::malformed(), 1, AddressType::kIpv4, 0,
       "", 0},
      // Nothing is judged before the head is in hand, and a bad head not
      // before ten bytes, however short its own address.
      {"\x04\x01\x00"s, Parse::more(5), 0, AddressType::kIpv4, 0, "", 0},
      {"\x04\x01\x00\x03\x01"s
       "a\x00\x50"s,
       Parse::more(10), 1, AddressType::kName, 0, "", 0},
      {"\x05\x01\x01\x03\x01"s
       "a\x00\x50\x00"s,
       Parse::more(10), 1, AddressType::kName, 0, "", 0},
      {"\x05\x01\x00\x03\x14"s, Parse::more(27), 1, AddressType::kName, 0, "", 0},
      {"\x05\x01\x00\x04\x00"s, Parse::more(22), 1, AddressType::kIpv6, 0, "", 0},
  };
  for (const Case& c : cases) {
    Socks5Message m;
    EXPECT_EQ(decode_socks5(bytes(c.in), &m), c.parse) << testing::PrintToString(c.in);
    // A request for five bytes means that the head itself is incomplete, so code and type have not
    // been read. In the other rows they are compared even when the message is unfinished or
    // malformed.
    if (c.parse.needs_more() && c.parse.size == 5) continue;
    EXPECT_EQ(m.code, c.code);
    EXPECT_EQ(m.address.type, c.type);
    if (!c.parse.is_done()) continue;
    EXPECT_EQ(m.address.ipv4, c.ipv4);
    EXPECT_EQ(m.address.name, c.name);
    // The port is kept in network order and converted by whoever needs the number.
    EXPECT_EQ(ntohs(m.address.port), c.port);
    expect_framed(
        [](Bytes b) {
          Socks5Message x;
          return decode_socks5(b, &x);
        },
        c.in);
  }
  // The table has no column for an IPv6 address, so its 16 bytes are compared here.
  Socks5Message m;
  ASSERT_TRUE(decode_socks5(bytes("\x05\x01\x00\x04"s + v6 + "\x00\x35"s), &m).is_done());
  EXPECT_EQ(str(m.address.ipv6), v6);
}

TEST(WireCodec, Socks4Request) {
  struct Case {
    std::string in;
    Parse parse;
    std::string user_id;
    bool names_host;
  } cases[] = {
      {"\x04\x01\x00\x50\x7f\x00\x00\x01"s
       "alice\0"s,
       Parse::done(14), "alice", false},
      {"\x04\x02\x00\x50\x7f\x00\x00\x01\x00"s, Parse::done(9), "", false},
      {"\x04\x01\x00\x50\x00\x00\x00\x01\x00"s
       "localhost\0"s,
       Parse::done(9), "", true},
      {"\x04\x01\x00\x50\x00\x00\x00\x00\x00"s, Parse::done(9), "", false},  // 0.0.0.0
      {"\x04\x01\x00\x50\x7f\x00\x00\x01"s
       "alice"s,
       Parse::to_nul(), "", false},
      {"\x04\x01\x00\x50"s, Parse::more(8), "", false},
      {"\x05\x01\x00\x50\x7f\x00\x00\x01\x00"s, Parse::malformed(), "", false},
  };
  for (const Case& c : cases) {
    Socks4Request r;
    EXPECT_EQ(decode_socks4_request(bytes(c.in), &r), c.parse) << testing::PrintToString(c.in);
    if (!c.parse.is_done()) continue;
    EXPECT_EQ(r.user_id, c.user_id);
    EXPECT_EQ(r.names_host(), c.names_host);
    EXPECT_EQ(ntohs(r.port), 80);
  }
  // One terminated message is enough here: its prefixes cover both kinds of waiting, for the eight
  // fixed bytes and then for the zero byte.
  expect_framed(
      [](Bytes b) {
        Socks4Request x;
        return decode_socks4_request(b, &x);
      },
      "\x04\x01\x00\x50\x7f\x00\x00\x01"s
      "alice\0"s);

  // A string_view owns no text, so the inputs whose result is read are held in variables. The size
  // counts the zero byte, 10 for "localhost", while the text does not include it.
  std::string_view name;
  const std::string named = "localhost\0rest"s, empty = "\0"s;
  EXPECT_EQ(decode_nul_text(bytes(named), &name), Parse::done(10));
  EXPECT_EQ(name, "localhost");
  EXPECT_EQ(decode_nul_text(bytes(empty), &name), Parse::done(1));
  EXPECT_EQ(name, "");
  EXPECT_EQ(decode_nul_text(bytes("localho"s), &name), Parse::to_nul());
}

// The first byte of a reply must be 0. A reply starting with 4 is malformed, but the version is
// stored all the same, so the caller can name it in a message.
TEST(WireCodec, Socks4Reply) {
  Socks4Reply r;
  EXPECT_EQ(decode_socks4_reply(bytes("\x00\x5a\x1f\x90\x01\x02\x03\x04"s), &r), Parse::done(8));
  EXPECT_EQ(r.code, 90);
  EXPECT_EQ(ntohs(r.port), 0x1f90);
  EXPECT_EQ(r.ipv4, ip("1.2.3.4"));
  EXPECT_EQ(decode_socks4_reply(bytes("\x04\x5a\x1f\x90\x01\x02\x03\x04"s), &r),
            Parse::malformed());
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(decode_socks4_reply(bytes("\x00\x5a\x1f"s), &r), Parse::more(8));
}

TEST(WireCodec, UdpHeader) {
  // Two zero bytes, the fragment number and the type come before the address, which makes 10 bytes
  // for IPv4 again. A non-zero fragment number is decoded and left to the caller; a non-zero byte
  // among the first two is malformed.
  struct Case {
    std::string in;
    Parse parse;
    uint8_t fragment;
    AddressType type;
  } cases[] = {
      {"\0\0\0\x01\x0a\0\0\x01\0\x35"s
       "payload",
       Parse::done(10), 0, AddressType::kIpv4},
      {"\0\0\0\x03\x09"s
       "localhost\0\x35"s
       "hi",
       Parse::done(16), 0, AddressType::kName},
      {"\0\0\x01\x01\x0a\0\0\x01\0\x35"s
       "payload",
       Parse::done(10), 1, AddressType::kIpv4},
      {"\0\0\0\x04"s + std::string(18, '\x01'), Parse::done(22), 0, AddressType::kIpv6},
      {"\0\x01\0\x01\x0a\0\0\x01\0\x35"s, Parse::malformed(), 0, AddressType::kIpv4},
      {"\0\0\0\x01\x0a\0\0"s, Parse::more(10), 0, AddressType::kIpv4},
      {"\0\0\0\x03\x20"s
       "short",
       Parse::more(39), 0, AddressType::kName},
      {"\0\0\0\x04"s, Parse::more(5), 0, AddressType::kIpv6},
  };
  for (const Case& c : cases) {
    UdpHeader h;
    EXPECT_EQ(decode_udp_header(bytes(c.in), &h), c.parse) << testing::PrintToString(c.in);
    // Fragment and type are expected even when more is needed: four bytes are enough to know both,
    // though not the length of the header.
    if (c.parse.is_malformed()) continue;
    EXPECT_EQ(h.fragment, c.fragment);
    EXPECT_EQ(h.address.type, c.type);
  }
  UdpHeader h;
  ASSERT_TRUE(decode_udp_header(bytes("\0\0\0\x01\x0a\0\0\x01\0\x35"s), &h).is_done());
  EXPECT_EQ(h.address.ipv4, ip("10.0.0.1"));
  EXPECT_EQ(ntohs(h.address.port), 53);
}

TEST(WireCodec, WrapUdpDatagram) {
  const Address to = ipv4_address(ip("9.8.7.6"), htons(0x1234));
  const std::string header = "\0\0\0\x01\x09\x08\x07\x06\x12\x34"s;
  struct Case {
    // The result is 10 header bytes plus the payload, or 0 if that exceeds the room: 6 bytes fit
    // exactly into 16 and 7 do not. The last row claims a payload longer than the buffer itself.
    size_t room, length, result;
  } cases[] = {{16, 6, 16}, {16, 7, 0}, {16, 0, 10}, {9, 0, 0}, {16, 17, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.room, 'x');
    // The payload starts at the front of the buffer, where the header has to go, so the function
    // must shift it back by the header's length first. The limit keeps this loop inside the buffer
    // in the row with length 17.
    for (size_t i = 0; i < std::min(c.length, c.room); ++i) buf[i] = static_cast<uint8_t>('a' + i);
    const size_t n = wrap_udp_datagram(to, buf, c.length);
    EXPECT_EQ(n, c.result) << c.room << "/" << c.length;
    if (n == 0) continue;
    // Distinct letters show a payload that was moved in the wrong direction or overwritten by the
    // header, which equal bytes would hide.
    EXPECT_EQ(str(std::span<const uint8_t>(buf).first(n)), header + "abcdef"s.substr(0, c.length));
  }
  // A name's header is as long as the name makes it.
  Address name;
  name.type = AddressType::kName;
  name.name = "example.org";
  name.port = htons(53);
  // The first three bytes are the payload and the rest is spare room, so the result ends in "ppp"
  // after 18 bytes of header.
  std::vector<uint8_t> buf(40, 'p');
  EXPECT_EQ(wrap_udp_datagram(name, buf, 3), 4u + 1 + 11 + 2 + 3);
  EXPECT_EQ(str(std::span<const uint8_t>(buf).first(21)),
            "\0\0\0\x03\x0b"s
            "example.org\0\x35ppp"s);
}

TEST(WireCodec, Encoders) {
  Address name;
  name.type = AddressType::kName;
  name.name = "localhost";
  name.port = htons(443);
  Address v6;
  v6.type = AddressType::kIpv6;
  v6.ipv6.fill(0x20);
  v6.port = htons(53);
  Address too_long = name;
  // One character more than a length byte can express; the encoder must refuse it, as cutting it
  // short would name another host.
  std::string long_name(256, 'n');
  too_long.name = long_name;
  const uint8_t offer[] = {0, 2};
  // A greeting is treated differently from a name that is too long: the first 255 methods are
  // written and the rest dropped, because a shorter offer is still a valid one.
  std::vector<uint8_t> many(300, 2);
  const Address bound = ipv4_address(ip("1.2.3.4"), htons(0x1f90));

  // An empty `want` is a refusal. The limits are set one byte short: the password request for
  // "bob" and "pw" needs 8 bytes and gets 7, the IPv4 message needs 10 and gets 9. A user id with
  // a zero byte inside is refused, since a reader would take that byte as its end.
  struct Case {
    std::string got, want;
  } cases[] = {
      {encoded([&](Out o) { return encode_greeting(5, offer, o); }), "\x05\x02\x00\x02"s},
      {encoded([&](Out o) { return encode_greeting(5, many, o); }),
       "\x05\xff"s + std::string(255, '\x02')},
      {str(encode_method_choice(1, Method::kNoAcceptable)), "\x01\xff"s},
      {encoded([](Out o) { return encode_password_request("bob", "pw", o); }),
       "\x01\x03"s
       "bob\x02"s
       "pw"},
      {encoded([](Out o) { return encode_password_request(std::string(256, 'u'), "", o); }), ""},
      {encoded([](Out o) { return encode_password_request("bob", "pw", o); }, 7), ""},
      {str(encode_password_reply(5, PasswordStatus::kRefused)), "\x05\x01"s},
      {encoded([&](Out o) { return encode_socks5(0, bound, o); }),
       "\x05\x00\x00\x01\x01\x02\x03\x04\x1f\x90"s},
      {encoded([&](Out o) { return encode_socks5(1, name, o); }),
       "\x05\x01\x00\x03\x09"s
       "localhost\x01\xbb"s},
      {encoded([&](Out o) { return encode_socks5(3, v6, o); }),
       "\x05\x03\x00\x04"s + std::string(16, '\x20') + "\x00\x35"s},
      {encoded([&](Out o) { return encode_socks5(1, too_long, o); }), ""},
      {encoded([&](Out o) { return encode_socks5(0, bound, o); }, 9), ""},
      {encoded(
           [&](Out o) { return encode_socks4_request(1, htons(80), ip("127.0.0.1"), "bob", o); }),
       "\x04\x01\x00\x50\x7f\x00\x00\x01"s
       "bob\0"s},
      {encoded([&](Out o) { return encode_socks4_request(2, htons(80), ip("127.0.0.1"), "", o); }),
       "\x04\x02\x00\x50\x7f\x00\x00\x01\0"s},
      {encoded([&](Out o) { return encode_socks4_request(1, 0, 0, "b\0b"s, o); }), ""},
      {str(encode_socks4_reply(91, htons(0x1f90), ip("1.2.3.4"))),
       "\x00\x5b\x1f\x90\x01\x02\x03\x04"s},
      {encoded(
           [&](Out o) { return encode_udp_header(ipv4_address(ip("9.8.7.6"), htons(0x1234)), o); }),
       "\0\0\0\x01\x09\x08\x07\x06\x12\x34"s},
  };
  // Compared in printed form so that a failure shows control bytes and zeros as readable escapes.
  for (const Case& c : cases)
    EXPECT_EQ(testing::PrintToString(c.got), testing::PrintToString(c.want));
}

// Hostile input: whatever the bytes, a decoder stays inside them, never
// claims more than it was given, and asks only for more than it has.
TEST(WireCodec, AnyBytes) {
  // Each entry supplies its own output object and drops it, which brings decoders with different
  // message types to one signature. The checks below thus look at the parse result alone.
  const std::pair<const char*, Decoder> decoders[] = {
      {"greeting",
       [](Bytes b) {
         Greeting x;
         return decode_greeting(b, &x);
       }},
      {"choice",
       [](Bytes b) {
         MethodChoice x;
         return decode_method_choice(b, &x);
       }},
      {"password",
       [](Bytes b) {
         PasswordRequest x;
         return decode_password_request(b, &x);
       }},
      {"password reply",
       [](Bytes b) {
         PasswordReply x;
         return decode_password_reply(b, &x);
       }},
      {"socks5",
       [](Bytes b) {
         Socks5Message x;
         return decode_socks5(b, &x);
       }},
      {"socks4",
       [](Bytes b) {
         Socks4Request x;
         return decode_socks4_request(b, &x);
       }},
      {"socks4 reply",
       [](Bytes b) {
         Socks4Reply x;
         return decode_socks4_reply(b, &x);
       }},
      {"nul text",
       [](Bytes b) {
         std::string_view x;
         return decode_nul_text(b, &x);
       }},
      {"udp",
       [](Bytes b) {
         UdpHeader x;
         return decode_udp_header(b, &x);
       }},
  };
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    // Small byte values make lengths that end inside the input.
    std::vector<uint8_t> in(random() % 40);
    // Odd rounds use the full range of byte values and even rounds just 0 to 7. The input is 0 to
    // 39 bytes long, so the empty one is covered too.
    for (uint8_t& b : in) b = static_cast<uint8_t>(random() % (round % 2 ? 256 : 8));
    for (const auto& [what, decode] : decoders) {
      Parse p = decode(in);
      if (p.is_done()) {
        EXPECT_LE(p.size, in.size()) << what;
        // A finished message of no bytes would leave a reader that skips `size` bytes at the same
        // place.
        EXPECT_GT(p.size, 0u) << what;
      }
      // A size of 0 is left out because it means an unknown end, not a number of bytes.
      if (p.needs_more() && p.size != 0) {
        EXPECT_GT(p.size, in.size()) << what;
      }
    }
  }
}

}  // namespace
}  // namespace tarvex::wire
