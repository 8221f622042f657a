// A UDP socket bound to the any address on a port of its own learns the
// address each datagram was sent to, the very first one included: a mapper
// there answers from the address its sender asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/listen/sockets.h"
#include "daemon/platform/net.h"
#include "tests/unit/net_support.h"

namespace tarvex {
namespace {

TEST(UdpSocket, TheFirstDatagramToTheAnyAddressKnowsWhereItWasSent) {
  const uint16_t port = free_port(SOCK_DGRAM);
  const int fd = open_udp_socket(platform::Endpoint::ipv4(htonl(INADDR_ANY), htons(port)));
  if (fd < 0) GTEST_SKIP() << "the UDP port was taken meanwhile";
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  // Sent before anybody asks the socket for the address, as a datagram can
  // come the moment a mapper has opened its port.
  sockaddr_in to = loopback(port);
  to.sin_addr.s_addr = inet_addr("127.0.0.5");
  EXPECT_EQ(sendto(sender, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  pollfd ready{fd, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 10000), 1);
  char buf[4];
  platform::Endpoint from, local;
  EXPECT_EQ(platform::sock_recvfrom_local(fd, buf, sizeof buf, &from, &local), 1);
  EXPECT_EQ(local.ipv4_net(), to.sin_addr.s_addr);
  close(sender);
  close(fd);
}

}  // namespace
}  // namespace tarvex
