// Files the daemon writes: links and FIFOs in the way of an append or a
// creation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "daemon/platform/files.h"
#include "tests/unit/temp_dir.h"

namespace tarvex::platform {
namespace {

// Checks the daemon's file helpers against real links, FIFOs and folders made in a temporary
// directory. The append test walks a table of folder modes and compares both the returned
// AppendFile and the bytes on disk. The create test takes one WritableFile through paths it must
// refuse, then through two rounds of create, write and close. Contents are read back from disk
// through file_text, so the writer must be closed before the comparison.
std::string file_text(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Files, AnAppendFollowsALinkOnlyWhereNobodyElseCouldHavePlantedIt) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string target = tmp.file("target");
  struct Case {
    const char* what;
    mode_t folder_mode;
    bool link;
    bool opened;
  } cases[] = {
      {"link in a folder of our own", 0700, true, true},
      {"link in a folder others may write", 0777, true, false},
      {"link in a sticky folder others may write", 01777, true, false},
      {"link in a folder its group may write", 0770, true, false},
      {"plain file in a folder others may write", 01777, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Truncates what an earlier case appended, so that each case starts from the same target
    // content.
    put_text(target, "before\n");
    // The case's index names its folder ("0" to "4"), so mkdir and symlink never meet an entry
    // left by another case.
    const std::string folder = tmp.file(std::to_string(&c - cases));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);  // past the umask
    const std::string path = folder + "/tarvex.log";
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    AppendFile f = open_append_file(path);
    EXPECT_EQ(f.file != nullptr, c.opened);
    EXPECT_EQ(f.shared_link, !c.opened);
    if (f.file) {
      std::fputs("line\n", f.file.get());
      // Closing flushes stdio's buffer; without it the line could still be in memory when the
      // files are read below.
      f.file.reset();
    }
    EXPECT_EQ(file_text(target), c.link && c.opened ? "before\nline\n" : "before\n");
    if (!c.link) {
      EXPECT_EQ(file_text(path), "line\n");
    }
    chmod(folder.c_str(), 0700);
  }
}

TEST(Files, CreatingNeverWritesThroughALinkNorWaitsOnAFifo) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string target = tmp.file("precious");
  put_text(target, "keep me\n");
  const std::string link = tmp.file("link.pid");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  WritableFile f;
  EXPECT_EQ(f.create(link), ELOOP);
  EXPECT_EQ(file_text(target), "keep me\n");

  const std::string fifo = tmp.file("fifo.pid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(f.create(fifo), 0);  // at once, with nobody reading it
  EXPECT_EQ(f.create(tmp.path()), EISDIR);

  // A longer file is emptied first; a missing one is made.
  const std::string pid = tmp.file("tarvex.pid");
  put_text(pid, "1234567\n");
  // The object that just failed three creates is used again here. The first path holds eight
  // bytes, so writing three without emptying it would leave "42\n4567\n".
  for (const std::string& path : {pid, tmp.file("new.pid")}) {
    ASSERT_EQ(f.create(path), 0) << path;
    const std::string text = "42\n";
    EXPECT_TRUE(f.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    EXPECT_TRUE(f.close());
    EXPECT_EQ(file_text(path), "42\n");
  }
}

}  // namespace
}  // namespace tarvex::platform
