// How command texts are read, and how an uploaded configuration is taken in
// and put in place of the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/control/commands.h"
#include "daemon/control/upload_stream.h"
#include "tests/unit/temp_dir.h"

namespace tarvex {
namespace {

TEST(ClassifyCommand, WordsPrefixesAndNumbers) {
  using K = CommandForm::Kind;
  struct Case {
    std::string text;
    K kind;
    int32_t id;
    std::string file;
  } cases[] = {
      {"LIST", K::kList, 0, ""},
      {"REREAD", K::kReread, 0, ""},
      {"SENDCONFIG", K::kSendConfig, 0, ""},
      {"SHOWCONFIG", K::kShowConfig, 0, ""},
      {"SHUTDOWN", K::kShutdown, 0, ""},
      {"QUIT", K::kQuit, 0, ""},
      {"STATUS", K::kStatus, 0, ""},
      // Exact words: nothing before or after, case counting.
      {"LIST ", K::kUnknown, 0, ""},
      {" LIST", K::kUnknown, 0, ""},
      {"list", K::kUnknown, 0, ""},
      {"REREAD now", K::kUnknown, 0, ""},
      {"STATUS ", K::kUnknown, 0, ""},
      {"status", K::kUnknown, 0, ""},
      {"", K::kUnknown, 0, ""},
      // KILL reads its number as atoi does.
      {"KILL 42", K::kKill, 42, ""},
      {"KILL -3", K::kKill, -3, ""},
      {"KILL word", K::kKill, 0, ""},
      {"KILL  \t+12ab", K::kKill, 12, ""},
      {"KILL ", K::kKill, 0, ""},
      {"KILL 99999999999", K::kKill, INT32_MAX, ""},
      {"KILL -99999999999", K::kKill, INT32_MIN, ""},
      {"KILL", K::kUnknown, 0, ""},
      {"KILL\t5", K::kUnknown, 0, ""},
      // SWITCH: the rest behind the blanks and tabs, blanks inside kept.
      {"SWITCH other.cfg", K::kSwitch, 0, "other.cfg"},
      {"SWITCH \t  my file.cfg ", K::kSwitch, 0, "my file.cfg "},
      {"SWITCH    ", K::kSwitch, 0, ""},
      {"SWITCH", K::kUnknown, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CommandForm f = classify_command(c.text);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.id, c.id);
    EXPECT_EQ(f.file, c.file);
  }
}

// The upload's messages: the size, then data up to it; a short first
// message or an empty later one fails it, and a failed or complete upload
// takes nothing more.
TEST(UploadStream, TakesTheSizeThenDataUpToIt) {
  const std::string size10("\x0a\0\0\0", 4), size0("\0\0\0\0", 4);
  struct Case {
    std::vector<std::string> messages;
    std::string file;
    bool complete, failed;
  } cases[] = {
      {{size10 + "abc", "defg", "hij"}, "abcdefghij", true, false},
      {{size10 + "abcdefghijKLMN"}, "abcdefghij", true, false},  // beyond the size: dropped
      {{size0}, "", true, false},
      {{size10 + "abc"}, "abc", false, false},                // wants more
      {{std::string("\x0a\0", 2)}, "", false, true},          // no whole size
      {{size10 + "abc", "", "defghij"}, "abc", false, true},  // an empty message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    UploadStream up;
    std::string file;
    for (const std::string& m : c.messages) {
      auto data = up.take({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
      file.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(up.complete(), c.complete);
    EXPECT_EQ(up.failed(), c.failed);
    EXPECT_EQ(up.wants_more(), !c.complete && !c.failed);
  }
  UploadStream lost;
  lost.lose();
  EXPECT_TRUE(lost.failed());
}

// GoogleTest builds a new fixture object for each test, so no file names or contents carry over
// between tests.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // A fatal failure in SetUp skips the test body. With an empty dir_, path("upload") would
    // become "/upload" and the test would write in the root directory.
    ASSERT_FALSE(dir_.empty());
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // install_config runs.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  // A file that can't be opened reads as an empty string, so absence has to be checked separately.
  std::string read(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  TempDir tmp_;
  std::string dir_;
};

TEST_F(Install, CrLfOnlyForMultiplesOf65536) {
  // Sizes lie on and beside the multiples: 0, 65536 and 131072 gain the two bytes, while 1, 65535
  // and 65537 stay as they are. Zero counts as a multiple.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072}}) {
    SCOPED_TRACE(size);
    write("tarvex.cfg", "old\n");
    // Set explicitly because the mode of a newly created file depends on the umask.
    chmod(path("tarvex.cfg").c_str(), 0640);
    std::string data(size, 'a');
    write("upload", data);
    ASSERT_EQ(install_config(path("upload"), path("tarvex.cfg")), 0);
    EXPECT_EQ(read("tarvex.cfg"), size % 65536 == 0 ? data + "\r\n" : data);
    // A successful install uses up the upload instead of leaving a copy.
    EXPECT_FALSE(std::filesystem::exists(path("upload")));
    struct stat st {};
    ASSERT_EQ(stat(path("tarvex.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the old file's mode
  }
}

TEST_F(Install, ALinkKeepsPointingAtTheNewContent) {
  std::filesystem::create_directory(path("real"));
  write("real/tarvex.cfg", "old\n");
  // The link text is relative, so it resolves from the directory that holds the link.
  std::filesystem::create_symlink("real/tarvex.cfg", path("tarvex.cfg"));
  EXPECT_EQ(install_target(path("tarvex.cfg")),
            std::filesystem::canonical(path("real/tarvex.cfg")));
  write("real/upload", "new\n");
  ASSERT_EQ(install_config(path("real/upload"), path("tarvex.cfg")), 0);
  // Replacing the path as given would turn the link into a plain file and leave real/tarvex.cfg
  // with the old text.
  EXPECT_TRUE(std::filesystem::is_symlink(path("tarvex.cfg")));
  EXPECT_EQ(read("real/tarvex.cfg"), "new\n");
}

TEST_F(Install, AMissingUploadLeavesTheOldFile) {
  write("tarvex.cfg", "old\n");
  // Failure is reported as 1, and the old configuration must survive it unchanged.
  EXPECT_EQ(install_config(path("gone"), path("tarvex.cfg")), 1);
  EXPECT_EQ(read("tarvex.cfg"), "old\n");
}

}  // namespace
}  // namespace tarvex
