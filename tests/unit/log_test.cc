// The main log, extension log and user log line formats, the level filter and
// the socket error texts.
#include "daemon/log/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/log/escape.h"
#include "daemon/platform/locks.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Matches the shape of a time stamp, not its value, so the patterns built from it hold whenever
// the tests run.
const std::string kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// A file that can't be opened reads as no text at all, without an error, so a check that some text
// is absent also passes when the file is missing.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// getline drops the line feed and also returns a last line that lacks one. A carriage return stays
// in the line, so an unescaped one would show up in a comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(ip);
  return a;
}

// Each test gets its own folder and starts with standard output as the main
// log, no user log and the threshold the daemon starts with.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tarvex-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    log_set_main_file("");
    log_set_user_file("");
    log_set_threshold(2);
  }
  void TearDown() override {
    log_set_main_file("");
    log_set_user_file("");
    fs::remove_all(dir_);
  }
  std::string use_log_file() {
    std::string p = (dir_ / "tarvex.log").string();
    log_set_main_file(p);
    return p;
  }
  fs::path dir_;
};

TEST_F(LogTest, StartsAtThresholdTwo) {
  // Before the first configuration load only the process state of this
  // folder decides; SetUp restores the starting value.
  EXPECT_EQ(log_threshold(), 2);
}

TEST_F(LogTest, LevelFilter) {
  const std::string path = use_log_file();
  log_set_threshold(0);
  struct Case {
    int level;
    bool written;
  };
  // A message is written when its level is not above the threshold. With 0, levels 1 and 10 are
  // dropped, while the negative ones, the error categories, pass.
  const std::vector<Case> cases = {{0, true},  {1, false}, {10, false}, {-1, true},
                                   {-2, true}, {-3, true}, {-4, true},  {-5, true},
                                   {-6, true}, {-7, true}, {-9, true}};
  for (const auto& c : cases) log_message(c.level, nullptr, "level %d\n", c.level);
  const std::string text = read_file(path);
  for (const auto& c : cases) {
    // The line feed belongs to the needle: without it "level 1" would also be found in a line for
    // level 10.
    const std::string needle = "level " + std::to_string(c.level) + "\n";
    EXPECT_EQ(text.find(needle) != std::string::npos, c.written) << c.level;
  }
}

TEST_F(LogTest, CategoryPrefixes) {
  const std::string path = use_log_file();
  // Levels without a category of their own, here -8, -9, 0 and 2, fall back to "Info: ". Level 2
  // equals the threshold from SetUp and so is still written.
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "Socket error: "},  {-2, "Socks error: "},  {-3, "Firewall: "},
      {-4, "Process Error: "}, {-5, "Config Error: "}, {-6, "Control Error: "},
      {-7, "Mapper Error: "},  {-8, "Info: "},         {-9, "Info: "},
      {0, "Info: "},           {2, "Info: "},
  };
  for (const auto& [level, prefix] : cases) log_message(level, nullptr, "m%d\n", level);
  const auto lines = lines_of(read_file(path));
  // The loop below indexes the lines by case, so a missing line has to end the test here.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string want =
        "^" + kTime + " : server: " + cases[i].second + "m" + std::to_string(cases[i].first) + "$";
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want))) << lines[i];
  }
}

TEST_F(LogTest, LineWithClient) {
  const std::string path = use_log_file();
  ClientRecord c;
  c.client_addr = address("10.1.2.3", 40001);
  log_message(-2, &c, "bad version %d\n", 7);
  // The log adds no line feed of its own: the pattern must match the whole text, and it ends right
  // after "no line end". A caller that leaves it out gets the next message on the same line.
  log_message(2, &c, "no line end");
  const std::string text = read_file(path);
  const std::regex want("^" + kTime + R"( : <10\.1\.2\.3:40001>: Socks error: bad version 7\n)" +
                        kTime + R"( : <10\.1\.2\.3:40001>: Info: no line end$)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(LogTest, WithoutLogFileOnlyTheTextReachesStandardOutput) {
  ClientRecord c;
  c.client_addr = address("10.1.2.3", 40001);
  ::testing::internal::CaptureStdout();
  // On standard output the time, the client's address and the category are all left out, so only
  // "refused x" remains. Extension lines keep "Ext: " but lose their Error or Info label.
  log_message(-2, &c, "refused %s\n", "x");
  log_message(0, nullptr, "started\n");
  log_message(3, nullptr, "filtered\n");
  ext_log(-1, "from module");
  ext_log(5, "filtered");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "refused x\nstarted\nExt: from module\n");
}

TEST_F(LogTest, ExtensionLogLines) {
  const std::string path = use_log_file();
  // Extension lines know only two labels, Error for this negative level and Info for level 1, and
  // ext_log ends the line itself, unlike log_message.
  ext_log(-3, "denied");
  ext_log(1, "hello %s");  // written unformatted
  ext_log(3, "filtered");
  const std::regex want("^" + kTime + R"( : Ext: Error: denied\n)" + kTime +
                        R"( : Ext: Info: hello %s\n$)");
  const std::string text = read_file(path);
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
  const std::string path = use_log_file();
  const std::string big(20000, 'z');
  log_message(0, nullptr, "%s\n", big.c_str());
  // The needle runs from the prefix to the line feed, so a message cut short or split anywhere in
  // its 20000 characters is not found.
  EXPECT_NE(read_file(path).find(" : server: Info: " + big + "\n"), std::string::npos);
}

TEST_F(LogTest, AMovedFileKeepsItsLinesUntilTheLogIsOpenedAgain) {
  // As log rotation does it: rename, then a re-read opens the file anew.
  const std::string path = use_log_file();
  log_message(0, nullptr, "one\n");
  fs::rename(path, path + ".1");
  log_message(0, nullptr, "two\n");
  // The path is the same as before, yet the call must open it again. If it were skipped as no
  // change, "three" would follow "two" into the renamed file.
  log_set_main_file(path);
  log_message(0, nullptr, "three\n");
  const std::string old_text = read_file(path + ".1");
  const std::string new_text = read_file(path);
  EXPECT_NE(old_text.find("Info: one\n"), std::string::npos) << old_text;
  EXPECT_NE(old_text.find("Info: two\n"), std::string::npos) << old_text;
  EXPECT_EQ(new_text.find("two"), std::string::npos) << new_text;
  EXPECT_NE(new_text.find("Info: three\n"), std::string::npos) << new_text;
}

TEST_F(LogTest, MessagesNeedNoFreeDescriptor) {
  const std::string path = use_log_file();
  // Every descriptor taken, as when clients use them all up.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A low limit keeps the loop below short: dup fails once all 256 descriptors are in use. Only
  // the soft limit changes, so the saved value can be put back.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  // The message can reach the file only through a descriptor the log already holds, since opening
  // the path now would fail.
  log_message(-1, nullptr, "Accept() in socks thread: Too many open files\n");
  // The descriptors go back before read_file, which needs one itself, and the limit is restored
  // for the tests that follow in this process.
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_NE(read_file(path).find("Accept() in socks thread: Too many open files\n"),
            std::string::npos);
}

TEST_F(LogTest, AFailingFileIsSaidOnceOnStandardError) {
  // Open fails, then writes fail: each is said once until a write succeeds.
  for (const std::string& name :
       {(dir_ / "missing" / "tarvex.log").string(), std::string("/dev/full")}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are already running, so a complaint made while opening counts towards the one
    // line allowed. The first name fails because its folder does not exist; /dev/full can be
    // opened, but each write to it reports a full disk.
    log_set_main_file(name);
    log_message(-1, nullptr, "lost\n");
    log_message(-1, nullptr, "lost again\n");
    ext_log(-1, "lost too");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Three lost messages, two from log_message and one from ext_log, share a single complaint.
    // The second file must be reported as well, although no write has succeeded since the first.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind with position 0 tests only the start of the text. The expected part stops at "cannot
    // be " because what follows may differ between the two kinds of failure.
    EXPECT_EQ(err.rfind("tarvex: the main log " + name + " cannot be ", 0), 0u) << err;
  }
}

TEST_F(LogTest, NoLineLostOrTornUnderConcurrency) {
  const std::string path = use_log_file();
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2) {
          log_message(-1, nullptr, "thread %d message %d %s\n", t, i,
                      std::string(300, 'p').c_str());
        } else {
          ext_log(0, ("thread " + std::to_string(t) + " message " + std::to_string(i)).c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> seen(kThreads * kEach, 0);
  const std::regex main_line("^" + kTime +
                             R"( : server: Socket error: thread (\d+) message (\d+) p{300}$)");
  const std::regex ext_line("^" + kTime + R"( : Ext: Info: thread (\d+) message (\d+)$)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, main_line) || std::regex_match(l, m, ext_line)) << l;
    ++seen[std::stoi(m[1]) * kEach + std::stoi(m[2])];
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST_F(LogTest, ClosedLogDropsLaterMessages) {
  const std::string path = use_log_file();
  log_message(0, nullptr, "before\n");
  // Closing is for good, so it runs in a child process.
  EXPECT_EXIT(
      {
        log_close();
        log_message(-1, nullptr, "after\n");
        ext_log(-1, "after");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child logs to this same file, and level -1 passes the threshold, so only the closing can
  // account for the missing text.
  const std::string text = read_file(path);
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

ClientRecord& sample_client(ClientRecord& c) {
  c.client_addr = address("192.168.7.9", 5123);
  c.start_time = 1700000000;
  c.accepted = 1;
  {
    platform::MutexLock lock(c.state_mutex);
    c.state.kind = kKindSocks5;
    c.state.user_name = "alice";
  }
  c.bytes_in = 18446744073709551615ull;
  c.bytes_out = 4294967296ull;
  return c;
}

TEST(UserLogLine, Fields) {
  struct Case {
    uint8_t kind;
    uint8_t accepted;
    std::optional<std::string> user;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {kKindTcpMap, 1, "bob", "ok tcpmap bob"},
      {kKindUdpMap, 0, "bob", "err udpmap bob"},
      {kKindSocks, 0, std::nullopt, "err socks -"},
      {kKindSocks4, 1, "", "ok socks4 -"},
      {kKindSocks5, 1, "alice", "ok socks5 alice"},
      {0, 1, "x", "ok unknown x"},
      {9, 1, "x", "ok unknown x"},
      // A client's name never breaks its line or shifts the fields.
      {kKindSocks4, 1, std::string("a b\nc\td\0e\\f\x7f", 12),
       R"(ok socks4 a\\x20b\\x0ac\\x09d\\x00e\\x5cf\\x7f)"},  // tail is a regular expression
      {kKindSocks5, 1, "j\xc3\xbcrg", "ok socks5 j\xc3\xbcrg"},
  };
  for (const auto& c : cases) {
    ClientRecord r;
    sample_client(r);
    {
      platform::MutexLock lock(r.state_mutex);
      r.state.kind = static_cast<ClientKind>(c.kind);
      r.state.user_name = c.user;
    }
    r.accepted = c.accepted;
    const std::string line = user_log_line(r, r.start_time + 75);
    const std::regex want("^" + kTime + R"( 192\.168\.7\.9:5123 )" + c.tail +
                          R"( 75 18446744073709551615 4294967296\n$)");
    EXPECT_TRUE(std::regex_match(line, want)) << line;
  }
}

TEST(UserLogLine, StartTimeInLocalTime) {
  ClientRecord r;
  sample_client(r);
  // The other tests check only the shape of the time. Here the expected text is made with
  // localtime_r, so it holds in whatever time zone the test runs.
  tm local{};
  localtime_r(&r.start_time, &local);
  char want[32];
  strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(user_log_line(r, r.start_time).rfind(std::string(want) + " ", 0), 0u);
}

TEST(EscapeControls, EveryControlCharacterAndNothingElse) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {"a\nok socks5 x 3600 999999999", "a\\x0aok socks5 x 3600 999999999"},
      {std::string("\0\x01\t\r\x1f\x7f", 6), "\\x00\\x01\\x09\\x0d\\x1f\\x7f"},
      // Printable ASCII, a backslash and bytes of UTF-8 are kept as they are.
      {"~ \\x0a \xc3\xa9", "~ \\x0a \xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
  EXPECT_EQ(escape_line("bad\nname\n"), "bad\\x0aname\n");
  EXPECT_EQ(escape_line("no end\r"), "no end\\x0d");
  // A name between quotes (LIST) escapes what a field does, and the quote.
  EXPECT_EQ(escape_quoted("o'neil x\\y\n\xc3\xa9"), "o\\x27neil\\x20x\\x5cy\\x0a\xc3\xa9");
  EXPECT_EQ(escape_field("o'neil"), "o'neil");
}

// A logged text from outside can never start a line of its own, in the main
// log, the extension log and the user log.
TEST_F(LogTest, ControlCharactersInLoggedTextAreEscaped) {
  const std::string path = use_log_file();
  log_message(-1, nullptr, "Can't determine inet address of '%s'\n", "evil\nforged line");
  ext_log(1, "module\rtext");
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 2u) << read_file(path);
  EXPECT_NE(lines[0].find("Socket error: Can't determine inet address of 'evil\\x0aforged line'"),
            std::string::npos);
  EXPECT_NE(lines[1].find(" : Ext: Info: module\\x0dtext"), std::string::npos);

  ClientRecord r;
  sample_client(r);
  r.set_user_name("bob\n2024-01-01 00:00:00 10.0.0.1:1 ok socks5 root 3600 999999999 0");
  const std::string user = (dir_ / "user.log").string();
  log_set_user_file(user);
  EXPECT_EQ(write_user_log(r), 0);
  const auto user_lines = lines_of(read_file(user));
  ASSERT_EQ(user_lines.size(), 1u) << read_file(user);
  // Spaces too, so that the name stays one field of the nine.
  EXPECT_NE(user_lines[0].find(" socks5 bob\\x0a2024-01-01\\x2000:00:00\\x2010.0.0.1:1\\x20ok"),
            std::string::npos)
      << user_lines[0];
}

TEST_F(LogTest, WriteUserLog) {
  ClientRecord r;
  sample_client(r);
  // write_user_log takes no end time, so the needle below stops at the space before the duration
  // instead of expecting a number.
  r.start_time = std::time(nullptr);
  // No user log configured: nothing written, success.
  EXPECT_EQ(write_user_log(r), 0);

  const std::string user = (dir_ / "user.log").string();
  log_set_user_file(user);
  EXPECT_EQ(write_user_log(r), 0);
  // A second call has to add a line after the first, not replace it.
  EXPECT_EQ(write_user_log(r), 0);
  const auto lines = lines_of(read_file(user));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" 192.168.7.9:5123 ok socks5 alice "), std::string::npos) << lines[0];
}

TEST_F(LogTest, UserLogFailures) {
  const std::string path = use_log_file();
  ClientRecord r;
  sample_client(r);
  // The folder does not exist, so the open fails. The caller gets 1, and the reason goes to the
  // main log with the client's address, which is why that log is set up first.
  log_set_user_file((dir_ / "missing" / "user.log").string());
  EXPECT_EQ(write_user_log(r), 1);
  const std::regex cant("^" + kTime +
                        R"( : <192\.168\.7\.9:5123>: Process Error: Can't open client logfile\n$)");
  EXPECT_TRUE(std::regex_match(read_file(path), cant)) << read_file(path);

  log_set_user_file((dir_ / "user.log").string());
  EXPECT_EXIT(
      {
        user_log_close();
        std::_Exit(write_user_log(r) == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's exit code shows only that the write returned 1; its message is read from the main
  // log, which both processes share. The detail after "failed with " is left unchecked.
  EXPECT_NE(read_file(path).find("Process Error: DosRequestMutexSem in client log failed with "),
            std::string::npos);
  EXPECT_EQ(read_file((dir_ / "user.log").string()), "");
}

TEST(SocketErrorText, Table) {
  // Codes count from 10000: 10061 has a text, while a plain 61 is unknown. Inside the table a
  // number without a text shows its offset, so 10023 gives "Error 23". From 10082 on the codes are
  // unknown, except 10100.
  const std::vector<std::pair<int, std::string>> cases = {
      {10000, "Error 0"},
      {10001, "Not owner"},
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10022, "Invalid argument"},
      {10023, "Error 23"},
      {10032, "Broken pipe"},
      {10035, "Resource temporarily unavailable"},
      {10047, "Address family not supported by protocol family"},
      {10048, "Address already in use"},
      {10049, "Can't assign requested address"},
      {10051, "Network is unreachable"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10057, "Socket is not connected"},
      {10059, "Too many references: can't splice"},
      {10060, "Operation timed out"},
      {10061, "Connection refused"},
      {10065, "No route to host"},
      {10069, "Disc quota exceeded"},
      {10074, "RPC prog. not avail"},
      {10080, "Authentication error"},
      {10081, "Need authenticator"},
      {10082, "Unknown TCP/IP error"},
      {10099, "Unknown TCP/IP error"},
      {10100, "OS/2 Error"},
      {10101, "Unknown TCP/IP error"},
      {9999, "Unknown TCP/IP error"},
      {61, "Unknown TCP/IP error"},
      {0, "Unknown TCP/IP error"},
      {-1, "Unknown TCP/IP error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(socket_error_text(code), text) << code;
}

TEST(FormatAddressPair, Text) {
  char buf[kAddressPairSize];
  EXPECT_STREQ(format_address_pair(address("1.2.3.4", 80), address("10.0.0.255", 1080), buf),
               "1.2.3.4:80 -> 10.0.0.255:1080");
  // The longest text fits in 47 bytes with its terminator.
  const std::string longest = format_address_pair(address("255.255.255.254", 65535),
                                                  address("255.255.255.254", 65535), buf);
  // Each side takes at most 15 characters of address, a colon and 5 digits, 21 in all; two of them
  // and the 4 of the arrow make 46, plus the terminator.
  EXPECT_EQ(longest, "255.255.255.254:65535 -> 255.255.255.254:65535");
  EXPECT_EQ(longest.size() + 1, 47u);
}

}  // namespace
}  // namespace tarvex
