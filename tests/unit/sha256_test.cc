// SHA-256 against the FIPS 180-2 examples, and the digest check.
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarvex {
namespace {

std::string hex(const Sha256Digest& d) {
  std::string s;
  char b[3];
  for (uint8_t x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

TEST(Sha256, Fips180Vectors) {
  struct Case {
    std::string in;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.in)), c.digest) << c.in.substr(0, 20);
  }
}

TEST(Sha256, BytesAndTextAgree) {
  const std::string s("pass\0word", 9);
  const std::vector<uint8_t> b(s.begin(), s.end());
  EXPECT_EQ(sha256(b), sha256(std::string_view(s)));
}

TEST(DigestMatches, ComparesTheFirst32Bytes) {
  const Sha256Digest d = sha256("secret");
  EXPECT_TRUE(digest_matches(d, "secret"));
  EXPECT_FALSE(digest_matches(d, "Secret"));
  EXPECT_FALSE(digest_matches(d, ""));
  // A decoded digest sits in a 33-byte buffer; the spare byte plays no part.
  std::vector<uint8_t> stored(d.begin(), d.end());
  stored.push_back(0x5a);
  EXPECT_TRUE(digest_matches(stored, "secret"));
  // Too short to hold a digest: never a match.
  EXPECT_FALSE(digest_matches(std::span(d.data(), 31), "secret"));
}

}  // namespace
}  // namespace tarvex
