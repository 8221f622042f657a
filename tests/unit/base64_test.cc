// The base64 encoder and decoder contracts, as tables of cases.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tarvex {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct EncodeCase {
  std::string in;
  std::string text;
};

TEST(Base64Encode, Rfc4648Vectors) {
  const std::vector<EncodeCase> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    std::vector<char> out(c.text.size() + 1, 'x');
    EXPECT_EQ(base64_encode(bytes_of(c.in), out.data(), out.size()),
              static_cast<int>(c.text.size()))
        << c.text;
    EXPECT_EQ(std::string(out.data()), c.text);
  }
}

TEST(Base64Encode, NeedsRoomForTheTerminator) {
  // 4 * ceil(n / 3) + 1 bytes, and not one less.
  const std::string in = "fooba";
  std::array<char, 9> out{};
  EXPECT_EQ(base64_encode(bytes_of(in), out.data(), 8), -1);
  EXPECT_EQ(base64_encode(bytes_of(in), out.data(), 9), 8);
  std::array<char, 1> empty{};
  EXPECT_EQ(base64_encode({}, empty.data(), 0), -1);
  EXPECT_EQ(base64_encode({}, empty.data(), 1), 0);
}

struct DecodeCase {
  const char* text;
  size_t out_size;  // 0 = count only (no output buffer)
  int result;
  std::string bytes;  // expected output when result >= 0 and a buffer is given
};

TEST(Base64Decode, Contract) {
  const std::vector<DecodeCase> cases = {
      {"", 4, 0, ""},
      {"Zm9v", 3, 3, "foo"},  // no padding: no extra byte needed
      {"Zm9v", 2, -1, ""},
      {"Zg==", 2, 1, "f"},  // padding needs one byte more than decoded
      {"Zg==", 1, -1, ""},
      {"Zm8=", 3, 2, "fo"},
      {"Zm8=", 2, -1, ""},
      {"Zm9vYmFy", 6, 6, "foobar"},
      {" Zm\t9v\nYm\vFy\f\r", 6, 6, "foobar"},  // every white space, anywhere
      {"Zg= =", 2, 1, "f"},                     // also between the two pads
      {"Zg==\r\n \t", 2, 1, "f"},               // white space after the padding
      {"Zm8= ", 3, 2, "fo"},
      {"Zg=", 2, -1, ""},  // a single "=" after two characters
      {"Zg=x", 2, -1, ""},
      {"Zg", 2, -1, ""},  // ends in the middle of a group
      {"Zm9vY", 8, -1, ""},
      {"Z===", 4, -1, ""},  // padding after one character
      {"====", 4, -1, ""},  // padding at the start of a group
      {"Zm9v=", 8, -1, ""},
      {"Zg==Zg==", 8, -1, ""},  // only white space may follow the padding
      {"Zg==x", 8, -1, ""},
      {"Zm9v!", 8, -1, ""},  // outside the alphabet
      {"Zm-v", 8, -1, ""},   // URL-safe alphabet is not accepted
      {"Zh==", 2, -1, ""},   // unused bits of the last group set
      {"Zm9=", 3, -1, ""},
      {"Zh==", 0, 1, ""},      // ... checked only with an output buffer
      {"Zm9vYmFy", 0, 6, ""},  // counting only
      {"Zg==", 0, 1, ""},
      {"Zg=", 0, -1, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.out_size + 1, 0xee);
    const int r = base64_decode(c.text, c.out_size ? out.data() : nullptr, c.out_size);
    EXPECT_EQ(r, c.result) << "\"" << c.text << "\" into " << c.out_size;
    if (r >= 0 && c.out_size) {
      EXPECT_EQ(std::string(out.begin(), out.begin() + r), c.bytes) << c.text;
    }
    // Nothing is written past the given size.
    EXPECT_EQ(out[c.out_size], 0xee) << c.text;
  }
}

TEST(Base64Decode, NullTextIsAnError) { EXPECT_EQ(base64_decode(nullptr, nullptr, 0), -1); }

TEST(Base64, DigestRoundTripNeedsA33ByteBuffer) {
  std::array<uint8_t, 32> digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 37 + 11);
  std::array<char, 45> text{};
  ASSERT_EQ(base64_encode(digest, text.data(), text.size()), 44);
  std::array<uint8_t, 33> back{};
  EXPECT_EQ(base64_decode(text.data(), back.data(), 32), -1);
  ASSERT_EQ(base64_decode(text.data(), back.data(), 33), 32);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), back.begin()));
}

TEST(Base64, RoundTripOfEveryLength) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    std::vector<char> text(4 * ((data.size() + 2) / 3) + 1);
    const int len = base64_encode(data, text.data(), text.size());
    ASSERT_GE(len, 0);
    std::vector<uint8_t> back(data.size() + 1);
    ASSERT_EQ(base64_decode(text.data(), back.data(), back.size()), static_cast<int>(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << n;
    EXPECT_EQ(base64_decode(text.data(), nullptr, 0), static_cast<int>(data.size()));
    data.push_back(static_cast<uint8_t>(n * 101 + 7));
  }
}

}  // namespace
}  // namespace tarvex
