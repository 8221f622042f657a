// A record's sockets are replaced and cancelled under one lock: a cancel
// reaches only a socket the record owns at that moment, and none is missed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "daemon/platform/net.h"
#include "daemon/session/client_record.h"
#include "daemon/session/client_registry.h"

namespace tarvex {
namespace {

int new_socket() { return platform::sock_socket(AF_INET, SOCK_DGRAM, 0); }

TEST(RecordSockets, CancelRacingReconnectsReachesOnlyTheRecordsOwnSockets) {
  constexpr int kRounds = 300, kReconnects = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> strangers_cancelled{0};
  // Another client: takes socket numbers as soon as the record gives them
  // back, and must never see one of its own cancelled.
  std::thread stranger([&] {
    while (!stop.load()) {
      int fd = new_socket();
      if (fd < 0) continue;
      std::this_thread::yield();
      if (platform::is_cancelled(fd)) strangers_cancelled.fetch_add(1);
      platform::sock_close(fd);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    ClientRecord record;
    record.set_socket(record.remote_socket, new_socket());
    ClientListEntry entry{1, &record};
    std::atomic<bool> reconnecting{true};
    // A mapper trying host after host with the same record.
    std::thread owner([&] {
      for (int i = 0; i < kReconnects; ++i) {
        record.close_socket(record.remote_socket);
        record.set_socket(record.remote_socket, new_socket());
      }
      reconnecting.store(false);
    });
    // The re-read or a KILL, cancelling while the owner reconnects.
    do cancel_client(entry);
    while (reconnecting.load());
    owner.join();
    // The cancel is not lost on the socket that came last.
    int last = record.remote_socket;
    ASSERT_GE(last, 0);
    EXPECT_TRUE(platform::is_cancelled(last)) << "round " << round;
    EXPECT_TRUE(record.sockets_cancelled());
    record.close_socket(record.remote_socket);
  }
  stop.store(true);
  stranger.join();
  EXPECT_EQ(strangers_cancelled.load(), 0);
}

TEST(RecordSockets, ASocketGivenAfterTheCancelIsCancelledAtOnce) {
  ClientRecord record;
  record.set_socket(record.client_socket, new_socket());
  record.cancel_sockets();
  int later = new_socket();
  ASSERT_GE(later, 0);
  EXPECT_FALSE(platform::is_cancelled(later));
  record.set_socket(record.udp_socket, later);
  EXPECT_TRUE(platform::is_cancelled(later));
  // A cancelled socket does not connect, even where the kernel would.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  any.sin_port = htons(9);
  EXPECT_NE(platform::sock_connect(later, any), 0);
  EXPECT_EQ(platform::sock_errno(), platform::kSockEINTR);
  // Closing forgets the mark along with the number.
  record.close_socket(record.udp_socket);
  record.close_socket(record.client_socket);
  EXPECT_EQ(record.udp_socket, -1);
}

}  // namespace
}  // namespace tarvex
