// Descriptor shortage episodes: told once, ended only after a calm second
// of successes, and the sockets clients could not have told as refused
// clients are, every one of them counted.
#include "daemon/listen/shortage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "daemon/platform/net.h"
#include "tests/unit/config_fixture.h"

namespace tarvex {
namespace {

using std::chrono::milliseconds;
using Clock = DescriptorShortage::Clock;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

void out_of_descriptors() { platform::set_sock_errno_from_errno(EMFILE); }

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sum of the counts of the lines that match pattern's one group.
int summed(const std::string& text, const std::string& pattern) {
  int n = 0;
  const std::regex rx(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), rx); it != std::sregex_iterator();
       ++it)
    n += std::stoi((*it)[1]);
  return n;
}

class ShortageTest : public testing::ConfigTest {};

TEST_F(ShortageTest, AnEpisodeEndsOnlyAfterACalmSecond) {
  DescriptorShortage s;
  int wakes = 0;
  s.set_waker([&] { ++wakes; });
  EXPECT_EQ(s.tick(t0), -1);
  out_of_descriptors();
  EXPECT_TRUE(s.accept_failed(t0));
  EXPECT_EQ(wakes, 1);  // its end is to be ticked
  EXPECT_FALSE(s.accept_failed(t0 + milliseconds(10)));
  EXPECT_EQ(s.pause(), milliseconds(20));
  // Each descriptor a client gives back lets one in: a success between
  // failures ends nothing and starts the pause over.
  s.succeeded_at(t0 + milliseconds(100));
  EXPECT_EQ(s.pause(), milliseconds(10));
  EXPECT_FALSE(s.accept_failed(t0 + milliseconds(200)));
  // Failed accepts are tried again within the pause while the shortage
  // lasts: a second without one ends it.
  EXPECT_EQ(s.tick(t0 + milliseconds(1000)), 200);
  EXPECT_EQ(count(log(), "Accepting clients again"), 0) << log();
  EXPECT_EQ(s.tick(t0 + milliseconds(1200)), -1);
  EXPECT_EQ(count(log(), "Accepting clients again after 3 failed accepts\n"), 1) << log();

  // A client that could not have a socket tries nothing more: the end waits
  // for a success and a calm second after it.
  EXPECT_TRUE(s.accept_failed(t0 + milliseconds(1300)));
  EXPECT_TRUE(s.socket_failed(t0 + milliseconds(1400)));
  EXPECT_EQ(s.tick(t0 + milliseconds(5000)), -1);
  s.succeeded_at(t0 + milliseconds(6000));
  EXPECT_EQ(s.tick(t0 + milliseconds(6500)), 500);
  // Where nobody ticks, a later success tells the end.
  s.succeeded_at(t0 + milliseconds(7000));
  const std::string text = log();
  EXPECT_EQ(count(text, "Accepting clients again after 1 failed accepts\n"), 1) << text;
  EXPECT_EQ(count(text, "Creating client sockets again after 1 failed\n"), 1) << text;
}

TEST_F(ShortageTest, SocketsClientsCannotHaveAreShownAsRefusalsAndAllCounted) {
  DescriptorShortage s;
  int shown = 0;
  for (int i = 0; i < 40; ++i) {
    out_of_descriptors();
    shown += s.socket_failed(t0 + milliseconds(i * 40));  // 1.6 s of failures
  }
  EXPECT_EQ(shown, 2 * RefusalLog::kShownPerSecond);  // the first few of each second
  s.succeeded_at(t0 + milliseconds(2000));
  EXPECT_EQ(s.tick(t0 + milliseconds(2999)), 1);
  EXPECT_EQ(s.tick(t0 + milliseconds(3000)), -1);
  const std::string text = log();
  EXPECT_EQ(
      summed(text, R"((\d+) more client sockets could not be created: Too many open files\n)"),
      40 - shown)
      << text;
  EXPECT_EQ(count(text, "Creating client sockets again after 40 failed\n"), 1) << text;
  EXPECT_EQ(count(text, "Accepting clients again"), 0) << text;
}

TEST_F(ShortageTest, OnlyAShortageOnAListenersThreadIsHeldBack) {
  const char* kLine = "Failed to create socket with peer: socket() error: %s\n";
  const struct {
    const char* name;
    bool serving;
    int linux_errno;
    int lines;  // of 20 failures
  } cases[] = {
      {"out of descriptors while serving", true, EMFILE, RefusalLog::kShownPerSecond},
      {"out of memory while serving", true, ENOBUFS, RefusalLog::kShownPerSecond},
      {"another error while serving", true, EACCES, 20},
      {"out of descriptors elsewhere", false, EMFILE, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    DescriptorShortage s;
    {
      std::optional<ServingFor> serving;
      if (c.serving) serving.emplace(&s);
      for (int i = 0; i < 20; ++i) {
        platform::set_sock_errno_from_errno(c.linux_errno);
        log_socket_failure(nullptr, kLine);
      }
    }
    EXPECT_EQ(count(log(), "Failed to create socket with peer"), c.lines) << log();
    s.flush();
    EXPECT_EQ(count(log(), "15 more client sockets"), c.lines == 20 ? 0 : 1) << log();
  }
}

}  // namespace
}  // namespace tarvex
