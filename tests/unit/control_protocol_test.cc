// Control framing and the per-connection keys, with the real cipher module.
#include "common/control_protocol.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secret_bytes.h"

namespace tarvex::control {
namespace {

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Hkdf, MatchesTheReferenceVectors) {
  struct Case {
    std::string salt, info, prk, okm;
  } cases[] = {
      // RFC 5869, test cases 1 and 3 (both with 22 bytes of 0x0b as input).
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prk);
    std::vector<uint8_t> ikm(22, 0x0b);
    Digest prk = hkdf_extract(hex(c.salt), ikm);
    EXPECT_EQ(std::vector<uint8_t>(prk.begin(), prk.end()), hex(c.prk));
    std::vector<uint8_t> okm(42);
    ASSERT_TRUE(hkdf_expand(prk, hex(c.info), okm));
    EXPECT_EQ(okm, hex(c.okm));
  }
  std::vector<uint8_t> too_long(kMaxKeySize + 1);
  EXPECT_FALSE(hkdf_expand(Digest{}, {}, too_long));
}

TEST(Frame, LengthIsLittleEndian) {
  uint8_t b[2];
  put_frame_length(300, b);
  EXPECT_EQ(b[0], 44);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(frame_length(b), 300);
  put_frame_length(65535, b);
  EXPECT_EQ(frame_length(b), 65535);
}

TEST(Frame, GreetingNamesTheProtocolVersion) {
  Nonce n = random_nonce();
  EXPECT_NE(n, random_nonce());
  auto frame = make_greeting(n);
  ASSERT_EQ(frame.size(), 38u);
  EXPECT_EQ(frame[0], 36);
  EXPECT_EQ(frame[1], 0);
  EXPECT_EQ(std::string(frame.begin() + 2, frame.begin() + 6), "TXC2");
  std::span<const uint8_t> body(frame.data() + 2, 36);
  Nonce back{};
  ASSERT_EQ(greeting_version(body, &back), kProtocolVersion);
  EXPECT_EQ(back, n);
  // The version before padding is told apart from no greeting at all.
  std::vector<uint8_t> older(body.begin(), body.end());
  older[3] = '1';
  EXPECT_EQ(greeting_version(older, &back), 1);
  for (auto spoil :
       {+[](std::vector<uint8_t>& b) { b[0] = 'X'; }, +[](std::vector<uint8_t>& b) { b[3] = 'x'; },
        +[](std::vector<uint8_t>& b) { b.pop_back(); }}) {
    std::vector<uint8_t> wrong(body.begin(), body.end());
    spoil(wrong);
    EXPECT_EQ(greeting_version(wrong, &back), -1);
  }
}

TEST(Padding, SizesHideTheTextLengthWithinTheFrameLimits) {
  struct Case {
    size_t n, most, want;
  } cases[] = {
      {0, 982, 256},          // an empty text still takes a whole size
      {6, 982, 256},          // "admin:" and any password up to 249 characters
      {255, 982, 256},        // the padding needs one byte of its own
      {256, 982, 982},        // the next size does not fit a command frame: its limit
      {981, 982, 982},        // the longest command
      {982, 982, 0},          // one more byte than a command frame holds
      {16383, 65495, 16384},  // a full configuration chunk
      {16383, 32725, 16384},  // the same, towards the daemon during an upload
      {20000, 32725, 32725},  // beyond the last size that fits: the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " of " << c.most);
    EXPECT_EQ(padded_size(c.n, c.most), c.want);
  }
}

TEST(Padding, RoundTripsAndRefusesMessagesWithoutIt) {
  for (size_t n : {0u, 1u, 200u, 255u, 981u}) {
    std::vector<uint8_t> text(n, 0x80);  // the marker byte inside the text, too
    if (n > 0) text.back() = 0;
    const size_t size = padded_size(n, 982);
    SecretBytes padded = pad_message(text, size);
    ASSERT_EQ(padded.size(), size);
    EXPECT_EQ(unpadded_size(padded), static_cast<long>(n));
  }
  EXPECT_TRUE(pad_message(std::vector<uint8_t>(10), 10).empty());  // no room for the marker
  const std::vector<uint8_t> none = {'L', 'I', 'S', 'T'}, zeros(8), empty;
  EXPECT_EQ(unpadded_size(none), -1);
  EXPECT_EQ(unpadded_size(zeros), -1);
  EXPECT_EQ(unpadded_size(empty), -1);
}

TEST(Padding, LargestFittingFollowsTheModulesCount) {
  auto overhead40 = [](size_t n) { return static_cast<long>(n + 40); };
  EXPECT_EQ(largest_fitting(1022, overhead40), 982u);
  EXPECT_EQ(largest_fitting(32765, overhead40), 32725u);
  EXPECT_EQ(largest_fitting(40, overhead40), 0u);
  // A block cipher's count, in steps of 16.
  auto blocks = [](size_t n) { return static_cast<long>((n / 16 + 1) * 16); };
  EXPECT_EQ(largest_fitting(1022, blocks), 1007u);
  EXPECT_EQ(largest_fitting(1022, [](size_t) { return -1L; }), 0u);
}

TEST(SessionKeys, BothSidesAgreeAndEveryMessageHasItsOwnKey) {
  std::vector<uint8_t> key(32, 7);
  Nonce dn = random_nonce(), cn = random_nonce();
  SessionKeys daemon(key, dn, cn, Direction::kToClient);
  SessionKeys client(key, dn, cn, Direction::kToDaemon);
  auto bytes = [](const MessageKey& k) {
    return std::vector<uint8_t>(k.data(), k.data() + k.size());
  };
  ASSERT_TRUE(daemon.valid());
  EXPECT_EQ(daemon.send_key().size(), 32u);
  EXPECT_EQ(bytes(daemon.send_key()), bytes(client.receive_key()));
  EXPECT_EQ(bytes(client.send_key()), bytes(daemon.receive_key()));
  // The two directions differ, so a reply cannot be reflected as a command.
  EXPECT_NE(bytes(daemon.send_key()), bytes(daemon.receive_key()));
  auto first = bytes(client.send_key());
  client.count_sent();
  EXPECT_EQ(client.sent(), 1u);
  EXPECT_NE(bytes(client.send_key()), first);
  EXPECT_EQ(bytes(daemon.receive_key()), first);  // the daemon still waits for message 0
  daemon.count_received();
  EXPECT_EQ(bytes(daemon.receive_key()), bytes(client.send_key()));
  // Another connection: same static key, other nonces, other keys.
  SessionKeys other(key, random_nonce(), cn, Direction::kToDaemon);
  EXPECT_NE(bytes(other.send_key()), first);
  // The key size follows the static key's.
  std::vector<uint8_t> big(100, 1);
  EXPECT_EQ(SessionKeys(big, dn, cn, Direction::kToDaemon).send_key().size(), 100u);
  EXPECT_FALSE(SessionKeys(std::vector<uint8_t>{}, dn, cn, Direction::kToDaemon).valid());
}

// The cipher module of the build, bound as the daemon binds it.
class WithModule : public ::testing::Test {
 protected:
  using Code = int32_t (*)(const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t*, int32_t);
  void SetUp() override {
    handle_ = dlopen(TARVEX_BUILD_DIR "/rsa.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr);
    encode_ = reinterpret_cast<Code>(dlsym(handle_, "rsa_encode"));
    decode_ = reinterpret_cast<Code>(dlsym(handle_, "rsa_decode"));
    ASSERT_TRUE(encode_ && decode_);
  }
  void TearDown() override { dlclose(handle_); }
  std::vector<uint8_t> seal(SessionKeys& s, const std::string& text) {
    std::vector<uint8_t> out(text.size() + 40);
    int32_t len = out.size();
    MessageKey k = s.send_key();
    EXPECT_EQ(encode_(k.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      out.data(), &len, 0),
              0);
    s.count_sent();
    out.resize(len);
    return out;
  }
  bool open(SessionKeys& s, const std::vector<uint8_t>& body, std::string* text) {
    std::vector<uint8_t> out(body.size());
    int32_t len = body.size();
    MessageKey k = s.receive_key();
    if (decode_(k.data(), body.data(), body.size(), out.data(), &len, 0) != 0) return false;
    s.count_received();
    text->assign(out.begin(), out.begin() + len);
    return true;
  }
  void* handle_ = nullptr;
  Code encode_ = nullptr;
  Code decode_ = nullptr;
};

TEST_F(WithModule, ReplayedReorderedAndDroppedFramesFail) {
  std::vector<uint8_t> key(32, 3);
  Nonce dn = random_nonce(), cn = random_nonce();
  SessionKeys client(key, dn, cn, Direction::kToDaemon);
  SessionKeys daemon(key, dn, cn, Direction::kToClient);
  auto login = seal(client, "admin:secret");
  auto list = seal(client, "LIST");
  auto quit = seal(client, "QUIT");
  std::string text;
  // Out of order: message 1 where 0 is due, and the count stays.
  EXPECT_FALSE(open(daemon, list, &text));
  EXPECT_EQ(daemon.received(), 0u);
  ASSERT_TRUE(open(daemon, login, &text));
  EXPECT_EQ(text, "admin:secret");
  EXPECT_FALSE(open(daemon, login, &text));  // the same frame again
  EXPECT_FALSE(open(daemon, quit, &text));   // LIST was dropped
  ASSERT_TRUE(open(daemon, list, &text));
  EXPECT_EQ(text, "LIST");
  // A reply sent back to the daemon as if it came from the client.
  auto reply = seal(daemon, "-200 Authentication ok");
  EXPECT_FALSE(open(daemon, reply, &text));
  // The recorded login, replayed in a new connection of the same key.
  SessionKeys later(key, random_nonce(), cn, Direction::kToClient);
  EXPECT_FALSE(open(later, login, &text));
}

}  // namespace
}  // namespace tarvex::control
