// The SOCKS listener when a client's thread cannot be started: the client is
// logged, closed, taken out of the list and counted as finished, so that the
// clean-up does not wait for it. Thread starts are made to fail through
// pthread_create, wrapped at link time (tests/CMakeLists.txt).
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "daemon/config/generation.h"
#include "daemon/session/client_registry.h"
#include "daemon/socks/listener.h"
#include "tests/unit/config_fixture.h"
#include "tests/unit/net_support.h"

namespace {

std::atomic<bool> g_fail_thread_starts{false};

}  // namespace

extern "C" {
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                          void* arg) {
  if (g_fail_thread_starts) return EAGAIN;
  return __real_pthread_create(thread, attr, body, arg);
}
}

namespace tarvex {
namespace {

bool closed_by_peer(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

class SocksListener : public testing::ConfigTest {
 protected:
  void TearDown() override {
    g_fail_thread_starts = false;
    stop_socks_listener();
    publish_generation(std::make_shared<Generation>());
    testing::ConfigTest::TearDown();
  }
};

TEST_F(SocksListener, ClientWhoseThreadCannotStartIsClosedAndFinished) {
  auto gen = std::make_shared<Generation>();
  gen->globals.bind_address = platform::Endpoint::ipv4(htonl(INADDR_LOOPBACK), 0);
  // The port may be taken between the look-up and the bind: try a few.
  ListenerResult started = ListenerResult::kNoSocket;
  for (int i = 0; i < 5 && started == ListenerResult::kNoSocket; ++i) {
    gen->globals.bind_port = free_port();
    publish_generation(gen);
    started = start_socks_listener(ListenerStart::kOnce);
  }
  ASSERT_EQ(started, ListenerResult::kStarted) << log();

  g_fail_thread_starts = true;
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(gen->globals.bind_port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(closed_by_peer(client));
  close(client);
  // Left unfinished, it would hold up the clean-up for its whole wait.
  EXPECT_TRUE(wait_for_unfinished_clients(5000));
  EXPECT_NE(log().find("Failed to create thread\n"), std::string::npos) << log();
  ClientList& list = socks_client_list();
  platform::MutexLock lock(list.mutex);
  EXPECT_TRUE(list.entries.empty());
}

}  // namespace
}  // namespace tarvex
