// The rsa module's contract as the control channel relies on it, its binding
// and key loading, and the key generator.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/config/rsa_module.h"
#include "daemon/log/log.h"
#include "tests/unit/temp_dir.h"

namespace tarvex {
namespace {

// What the module adds to each text, whatever its length: 100 bytes become a frame of 140.
constexpr int kOverhead = 40;  // nonce and tag

// Calls the module through its function table, as bound by the daemon's own loader, with a fixed
// key and a log file in a directory of its own. The encode and decode helpers follow the module's
// calling order: ask for the buffer size, allocate, then convert.
class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    // The daemon looks for "./rsa.so" first: run where the build put it.
    ASSERT_EQ(chdir(TARVEX_BUILD_DIR), 0);
    // Must come after the chdir, which sets the directory that the relative module path is
    // resolved in. The chdir holds for the whole process and is not undone.
    ASSERT_TRUE(bind_rsa_module());
    m_ = rsa_module();
    ASSERT_NE(m_, nullptr);
    key_.assign(32, 0);
    // Gives 1, 8, 15 up to 218: no two bytes alike and none cut by the cast.
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
    log_set_threshold(10);
    log_set_main_file(dir_ + "/main.log");
  }
  void TearDown() override { log_set_main_file(""); }

  std::vector<uint8_t> encode(const std::vector<uint8_t>& text) {
    int32_t size = m_->rsa_bufsize(text.size(), 1, key_.data(), 0);
    std::vector<uint8_t> out(size);
    // Goes in as the room in the output buffer and comes back as the length of the frame written.
    int32_t len = size;
    EXPECT_EQ(m_->rsa_encode(key_.data(), text.data(), text.size(), out.data(), &len, 0), 0);
    out.resize(len);
    return out;
  }
  // The decode result code; the text in *text on success.
  int32_t decode(const std::vector<uint8_t>& frame, std::vector<uint8_t>* text,
                 const std::vector<uint8_t>* key = nullptr) {
    const uint8_t* k = key ? key->data() : key_.data();
    int32_t size = m_->rsa_bufsize(frame.size(), 0, k, 0);
    // The extra byte keeps data() pointing at real storage when the text is empty and size is 0.
    std::vector<uint8_t> out(size + 1);
    int32_t len = frame.size();
    int32_t rc = m_->rsa_decode(k, frame.data(), frame.size(), out.data(), &len, 0);
    if (rc == 0) {
      // The module must not report more text than it asked room for; the resize below relies on
      // that length.
      EXPECT_LE(len, size);
      out.resize(len);
      *text = out;
    }
    return rc;
  }
  std::string log_text() {
    std::ifstream f(dir_ + "/main.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Byte i holds the value i, so a 32-byte key ends in 31, which KeyLoading checks. A size of 0
  // still creates the file.
  void write_file(const std::string& name, size_t n) {
    std::ofstream f(dir_ + "/" + name, std::ios::binary);
    for (size_t i = 0; i < n; ++i) f.put(static_cast<char>(i));
  }

  TempDir tmp_;
  std::string dir_;
  const RsaModule* m_ = nullptr;
  std::vector<uint8_t> key_;
};

TEST_F(RsaTest, InfoGivesTheKeySize) {
  int32_t size = 0, second = 0;
  EXPECT_EQ(m_->rsa_info(&size, &second), 0);
  EXPECT_EQ(size, 32);
  EXPECT_EQ(second, kOverhead);
}

TEST_F(RsaTest, RoundTripAndBufferSizes) {
  // 0: empty reply; 16383: the largest configuration chunk the daemon sends.
  for (size_t n : {0, 1, 23, 1024, 16383}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> text(n);
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>(i ^ 0xa5);
    // The two size calls have to be each other's inverse: 16383 gives 16423 for encoding, and
    // 16423 gives 16383 back for decoding.
    EXPECT_EQ(m_->rsa_bufsize(n, 1, key_.data(), 0), static_cast<int32_t>(n) + kOverhead);
    std::vector<uint8_t> frame = encode(text);
    EXPECT_EQ(frame.size(), n + kOverhead);
    EXPECT_LE(frame.size(), 65535u);  // fits the 16-bit frame length
    EXPECT_EQ(m_->rsa_bufsize(frame.size(), 0, key_.data(), 0), static_cast<int32_t>(n));
    std::vector<uint8_t> back;
    ASSERT_EQ(decode(frame, &back), 0);
    EXPECT_EQ(back, text);
  }
}

TEST_F(RsaTest, EveryMessageGetsItsOwnNonce) {
  std::vector<uint8_t> text = {'L', 'I', 'S', 'T', 0};
  // Text and key are the same both times, so only a fresh nonce can make the frames differ. A
  // repeated one would show when the same command is sent twice.
  EXPECT_NE(encode(text), encode(text));
}

TEST_F(RsaTest, AlteredFramesFailToDecode) {
  std::vector<uint8_t> text(100, 'x');
  std::vector<uint8_t> frame = encode(text);
  // A byte of the nonce, of the text, and of the tag.
  for (size_t pos : {size_t{0}, size_t{23}, size_t{24}, size_t{80}, frame.size() - 1}) {
    SCOPED_TRACE(pos);
    std::vector<uint8_t> bad = frame;
    // Flips a single bit, the smallest change there is; decoding has to fail, not return altered
    // text.
    bad[pos] ^= 0x01;
    std::vector<uint8_t> out;
    EXPECT_NE(decode(bad, &out), 0);
  }
  std::vector<uint8_t> out;
  std::vector<uint8_t> other_key(32, 9);
  EXPECT_NE(decode(frame, &out, &other_key), 0);
  // One byte short at the end, though all that remains is genuine.
  EXPECT_NE(decode(std::vector<uint8_t>(frame.begin(), frame.end() - 1), &out), 0);
  EXPECT_NE(decode({}, &out), 0);  // a frame of length 0
  // 39 bytes cannot hold even the overhead, so there is no text length to work out.
  EXPECT_NE(decode(std::vector<uint8_t>(kOverhead - 1, 0), &out), 0);
}

TEST_F(RsaTest, EncodeRefusesASmallOutputBuffer) {
  std::vector<uint8_t> text(10, 'a'), out(10 + kOverhead);
  // Claims 49 bytes where 50 are needed. The vector really has 50, so a module that ignored the
  // limit would fail the check without writing past the end.
  int32_t len = 10 + kOverhead - 1;
  EXPECT_NE(m_->rsa_encode(key_.data(), text.data(), 10, out.data(), &len, 0), 0);
  len = -1;
  EXPECT_NE(m_->rsa_encode(key_.data(), text.data(), -1, out.data(), &len, 0), 0);
  // The module answers 0 for a negative size, while the daemon's rsa_buffer_size gives -1 for one.
  EXPECT_EQ(m_->rsa_bufsize(-5, 1, key_.data(), 0), 0);
}

// A key file is accepted only if it is a regular file of exactly 32 bytes, closed to group and
// others, and not all zeros. Each refusal returns 1, leaves the key empty and logs its reason.
TEST_F(RsaTest, KeyLoading) {
  struct Case {
    const char* name;
    int size;  // -1: no file
    mode_t mode;
    bool zeros;
    int rc;
    const char* logged;
  } cases[] = {
      {"exact.key", 32, 0600, false, 0, nullptr},
      {"owner-read-only.key", 32, 0400, false, 0, nullptr},
      {"long.key", 40, 0600, false, 1, "long.key' holds 40 bytes, a key is 32\n"},
      {"short.key", 31, 0600, false, 1, "Cant read whole rsa key\n"},
      {"empty.key", 0, 0600, false, 1, "Cant read whole rsa key\n"},
      {"missing.key", -1, 0600, false, 1, "Cant open file '"},
      {"world.key", 32, 0644, false, 1, "Permissions 0644 for '"},
      {"group.key", 32, 0640, false, 1, "Permissions 0640 for '"},
      {"zero.key", 32, 0600, true, 1, "zero.key' holds only zero bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    if (c.size >= 0) {
      if (c.zeros) {
        // Right length and mode, so nothing but the content can be the reason for refusing it.
        std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(c.size), '\0');
      } else {
        write_file(c.name, c.size);
      }
      // Set explicitly, since the mode at creation depends on the umask, and only after writing,
      // as one case takes the owner's write permission away.
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    SecretBytes key;
    EXPECT_EQ(load_rsa_key(path, &key), c.rc);
    if (c.rc == 0) {
      ASSERT_EQ(key.size(), 32u);
      // The last byte shows that the file was read to its end and in order.
      EXPECT_EQ(key[31], 31);
    } else {
      EXPECT_TRUE(key.empty());
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
  }
  EXPECT_NE(log_text().find("Cant open file '" + dir_ + "/missing.key'\n"), std::string::npos);
  // Never read, whatever the name turns out to be: it would block or never end.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.key").c_str(), 0600), 0);
  // The FIFO has mode 0600, so its permissions cannot be what is refused; for both names the log
  // must give the file type.
  for (const std::string& name : {dir_ + "/fifo.key", std::string("/dev/zero")}) {
    SecretBytes key;
    EXPECT_EQ(load_rsa_key(name, &key), 1);
    EXPECT_NE(log_text().find(name + " is not a regular file\n"), std::string::npos);
  }
}

TEST_F(RsaTest, BufferSizesGoThroughTheBoundedCall) {
  // (A module that reports absurd sizes is refused by the check tool's test.)
  EXPECT_EQ(rsa_buffer_size(100, 1, key_.data()), 100 + kOverhead);
  // Decoding takes the overhead off: a frame of 100 bytes holds 60 of text.
  EXPECT_EQ(rsa_buffer_size(100, 0, key_.data()), 100 - kOverhead);
  EXPECT_EQ(rsa_buffer_size(-1, 1, key_.data()), -1);
}

TEST_F(RsaTest, KeygenWritesAPrivateRandomKeyAndNeverOverwrites) {
  std::string tool = std::string(TARVEX_BUILD_DIR) + "/tools/tarvex-keygen";
  std::string a = dir_ + "/a.key", b = dir_ + "/b.key";
  ASSERT_EQ(std::system((tool + " " + a + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((tool + " " + b + " >/dev/null").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // The same privacy that load_rsa_key demands, so a new key can be used without a chmod.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  SecretBytes ka, kb;
  ASSERT_EQ(load_rsa_key(a, &ka), 0);
  ASSERT_EQ(load_rsa_key(b, &kb), 0);
  EXPECT_NE(ka, kb);
  // The second run on an existing file must exit with an error, and the reload below shows that
  // the old key is still there unchanged.
  EXPECT_NE(std::system((tool + " " + a + " 2>/dev/null").c_str()), 0);
  SecretBytes again;
  ASSERT_EQ(load_rsa_key(a, &again), 0);
  EXPECT_EQ(again, ka);
}

}  // namespace
}  // namespace tarvex
