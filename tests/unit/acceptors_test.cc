// The accepting threads: every connection is served on the thread that took
// it, while others go on accepting; the listener's thread gets control back
// only once no thread is left inside accept, whatever the clients still do.
#include "daemon/listen/acceptors.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "daemon/listen/sockets.h"
#include "daemon/platform/net.h"
#include "tests/unit/config_fixture.h"
#include "tests/unit/net_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFailure = "Accept() in test thread: %s\n";

// Clients that stay in serve until released, each noting its thread.
struct HeldClients {
  std::mutex m;
  std::set<std::thread::id> threads;  // guarded by m
  std::atomic<int> serving{0};
  std::atomic<int> served{0};
  std::atomic<bool> no_spare_seen{false};
  std::promise<void> release_promise;
  std::shared_future<void> release{release_promise.get_future().share()};

  Acceptors::Serve serve() {
    return [this](Acceptors&, int fd, const platform::Endpoint&, bool no_spare) {
      if (no_spare) no_spare_seen = true;
      {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
      }
      ++serving;
      release.wait();
      platform::sock_close(fd);
      --serving;
      ++served;
    };
  }
};

class AcceptorsTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    testing::ConfigTest::SetUp();
    listener_ = open_listening_socket(platform::Endpoint::ipv4(htonl(INADDR_LOOPBACK), 0));
    ASSERT_GE(listener_, 0);
    platform::Endpoint a;
    ASSERT_EQ(platform::sock_getsockname(listener_, &a), 0);
    port_ = a.port_net();
  }
  void TearDown() override {
    for (int c : clients_) close(c);
    if (listener_ >= 0) platform::sock_close(listener_);
    testing::ConfigTest::TearDown();
  }

  void connect_clients(int n) {
    for (int i = 0; i < n; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = port_;
      ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      clients_.push_back(c);
    }
  }

  int listener_ = -1;
  in_port_t port_ = 0;
  std::vector<int> clients_;
};

TEST_F(AcceptorsTest, ClientsAreServedAtOnceEachOnItsOwnThread) {
  HeldClients held;
  auto set = std::make_shared<Acceptors>(listener_, kFailure, held.serve());
  ASSERT_TRUE(set->start());
  auto ran = std::async(std::launch::async, [&] { return set->run(nullptr); });

  constexpr int kClients = 40;
  connect_clients(kClients);
  // Each taken connection started the next waiting thread before it was
  // served, so all of them are served at the same time.
  ASSERT_TRUE(wait_for([&] { return held.serving == kClients; })) << held.serving;
  {
    std::lock_guard lock(held.m);
    EXPECT_EQ(held.threads.size(), static_cast<size_t>(kClients));
  }
  EXPECT_FALSE(held.no_spare_seen);

  // The stop returns once the waiting thread has left accept, while every
  // client is still being served; it is the caller's to log.
  ASSERT_EQ(platform::so_cancel(listener_), 0);
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ran.get());
  EXPECT_EQ(held.serving, kClients);
  platform::sock_close(listener_);
  listener_ = -1;

  // The serving threads come back to a set that has ended and leave.
  held.release_promise.set_value();
  ASSERT_TRUE(wait_for([&] { return held.served == kClients; }));
  EXPECT_EQ(log().find("Accept() in test thread"), std::string::npos) << log();
}

TEST_F(AcceptorsTest, ASocketThatFailsForGoodIsLoggedOnceAndEndsEveryWaitingThread) {
  HeldClients held;
  auto set = std::make_shared<Acceptors>(listener_, kFailure, held.serve());
  ASSERT_TRUE(set->start());
  auto ran = std::async(std::launch::async, [&] { return set->run(nullptr); });
  connect_clients(3);
  ASSERT_TRUE(wait_for([&] { return held.serving == 3; }));
  held.release_promise.set_value();
  // Back from their clients, several threads wait in accept.
  ASSERT_TRUE(wait_for([&] { return held.served == 3; }));
  std::this_thread::sleep_for(50ms);

  // Shut down behind the daemon's back: no cancel, a fault of the socket.
  ASSERT_EQ(shutdown(listener_, SHUT_RDWR), 0);
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  const std::string text = log();
  size_t first = text.find("Accept() in test thread: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Accept() in test thread: ", first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvex
