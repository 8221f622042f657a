// The walks over the running mappers' clients that the control connection's
// LIST and KILL make: every client with its kind and addresses, and a kill
// that ends one client and leaves its mapper running. And a stop that comes
// straight after a start, as at the end just after a re-read.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/mapper/mapper.h"
#include "daemon/session/client_registry.h"
#include "tests/unit/config_fixture.h"
#include "tests/unit/net_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that no other process is given while it is held:
// bound with SO_REUSEADDR and never listening, so that the mapper's listener
// (SO_REUSEADDR too) binds beside it, and nothing can take it in between.
// bound is false when the ephemeral ports are used up (EADDRINUSE).
struct HeldPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  bool bound = false;
  HeldPort() {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!bound) {
      EXPECT_EQ(errno, EADDRINUSE);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd); }
};

std::vector<MapperClientView> clients() {
  std::vector<MapperClientView> all;
  for_each_mapper_client([&](const MapperClientView& v) { all.push_back(v); });
  return all;
}

bool closed_by_peer(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

class MapperClients : public testing::ConfigTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(clearmaplist(), 0);
    // The cancelled clients end on their own threads; the process must not
    // end under them.
    EXPECT_TRUE(wait_for_unfinished_clients(5000));
    publish_generation(std::make_shared<Generation>());
    testing::ConfigTest::TearDown();
  }
};

TEST_F(MapperClients, ListedWithKindAndAddressesAndKilledAlone) {
  // Destinations: a TCP listener and a UDP socket that answers nothing.
  int dest_tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(bind(dest_tcp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  listen(dest_tcp, 4);
  socklen_t len = sizeof any;
  getsockname(dest_tcp, reinterpret_cast<sockaddr*>(&any), &len);
  const uint16_t dest_port = ntohs(any.sin_port);
  const HeldPort held;
  if (!held.bound) GTEST_SKIP() << "no free port: the ephemeral port range is used up";
  const uint16_t tcp_port = held.port, udp_port = free_port(SOCK_DGRAM);
  auto parsed = read("[Global]\nbind 0\n[TcpMap]\nbind 127.0.0.1:" + std::to_string(tcp_port) +
                     "\nip 127.0.0.1\ndest ips 127.0.0.1:" + std::to_string(dest_port) +
                     "\n[UdpMap]\nbind 127.0.0.1:" + std::to_string(udp_port) +
                     "\nip 127.0.0.1\ndest ips 127.0.0.1:" + std::to_string(dest_port) + "\n");
  ASSERT_TRUE(parsed) << log();
  auto gen = std::make_shared<Generation>();
  install_parsed_lists(*parsed, gen.get());
  publish_generation(gen);
  ASSERT_EQ(start_mappers(), 0);

  int tcp_client = -1;
  ASSERT_TRUE(wait_for([&] {
    if (tcp_client >= 0) close(tcp_client);
    tcp_client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(tcp_port);
    return connect(tcp_client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }));
  int udp_client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in udp_to = loopback(udp_port);
  // The UDP mapper may not be bound yet: a datagram sent before is lost, so
  // it is sent again until the client shows. Later ones from the same sender
  // go to that one client.
  auto send_udp = [&](const char* what) {
    sendto(udp_client, what, 1, 0, reinterpret_cast<sockaddr*>(&udp_to), sizeof udp_to);
  };
  ASSERT_TRUE(wait_for([&] {
    auto all = clients();
    if (all.size() < 2) send_udp("x");
    return all.size() == 2 && all[0].mapper_dest_addr && all[1].mapper_dest_addr;
  })) << log();

  auto all = clients();
  // The mappers start in list order but register as their sockets open, so
  // each client is found by its kind.
  const MapperClientView* tcp = all[0].tcp ? &all[0] : &all[1];
  const MapperClientView* udp = all[0].tcp ? &all[1] : &all[0];
  ASSERT_TRUE(tcp->tcp);
  ASSERT_FALSE(udp->tcp);
  platform::Endpoint local;
  len = sizeof local;
  getsockname(tcp_client, reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(tcp->client_addr.port_net(), local.port_net());
  EXPECT_EQ(ntohs(tcp->mapper_dest_addr->port_net()), dest_port);
  getsockname(udp_client, reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(udp->client_addr.port_net(), local.port_net());
  EXPECT_EQ(ntohs(udp->mapper_dest_addr->port_net()), dest_port);
  EXPECT_GT(tcp->id, 0);
  EXPECT_NE(tcp->id, udp->id);

  EXPECT_FALSE(cancel_mapper_client(-5));
  EXPECT_TRUE(cancel_mapper_client(tcp->id));
  EXPECT_TRUE(closed_by_peer(tcp_client));
  // Killing the UDP client leaves its mapper serving: a new datagram from
  // the same sender makes a new client.
  const int32_t udp_id = udp->id;
  const int32_t tcp_id = tcp->id;
  EXPECT_TRUE(cancel_mapper_client(udp_id));
  // Both clients end. A datagram of the loop above still queued at the
  // mapper may already have made the sender a new client.
  ASSERT_TRUE(wait_for([&] {
    for (const MapperClientView& v : clients())
      if (v.id == udp_id || v.id == tcp_id) return false;
    return true;
  })) << log();
  send_udp("y");
  ASSERT_TRUE(wait_for([&] {
    auto now = clients();
    return now.size() == 1 && !now[0].tcp && now[0].id != udp_id;
  })) << log();
  close(tcp_client);
  close(udp_client);
  close(dest_tcp);
}

// Each mapper is registered before its thread runs: a stop that follows the
// start at once finds every one of them, and no thread comes to register
// after the stop (which would be refused, and logged as an error).
TEST_F(MapperClients, AStopStraightAfterAStartFindsEveryMapper) {
  const HeldPort first, second;
  if (!first.bound || !second.bound)
    GTEST_SKIP() << "no free port: the ephemeral port range is used up";
  std::string text = "[Global]\nbind 0\n";
  for (const HeldPort* held : {&first, &second})
    text += "[TcpMap]\nbind 127.0.0.1:" + std::to_string(held->port) +
            "\nip 127.0.0.1\ndest ips 127.0.0.1:9\n";
  auto parsed = read(text);
  ASSERT_TRUE(parsed) << log();
  auto gen = std::make_shared<Generation>();
  install_parsed_lists(*parsed, gen.get());
  publish_generation(gen);
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(start_mappers(), 0) << log();
    ASSERT_EQ(clearmaplist(), 0) << log();
  }
  const std::string text_of_log = log();
  size_t stops = 0;
  for (size_t at = 0; (at = text_of_log.find("Shutdowning thread", at)) != std::string::npos; ++at)
    ++stops;
  EXPECT_EQ(stops, 2u * kRounds) << text_of_log;
  EXPECT_EQ(text_of_log.find("Error: "), std::string::npos) << text_of_log;
}

}  // namespace
}  // namespace tarvex
