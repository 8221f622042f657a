// CONNECT as the last hop: the reply code of a failed connect, the local end
// reported after a success, and the record's earlier connection closed first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/direct/direct.h"
#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "tests/unit/temp_dir.h"

namespace tarvex {
namespace {

// A loopback listener, or a port that refuses: bound but not listening, so
// that no other process can take the port and answer in its place.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  explicit Listener(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (listening) {
      EXPECT_EQ(listen(fd, 4), 0);
    }
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// Whether the far end of a pair sees its partner closed within a second.
bool partner_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class DirectConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    log_path_ = tmp_.file("main.log");
    log_set_main_file(log_path_);
    client_.buffer_size = kClientBufferSize;
    client_.buffer = std::make_unique<uint8_t[]>(kClientBufferSize);
  }
  void TearDown() override {
    if (client_.remote_socket >= 0) close(client_.remote_socket);
    log_set_main_file("");
  }
  TempDir tmp_;
  std::string log_path_;
  ClientRecord client_;
};

TEST_F(DirectConnectTest, EachTryClosesTheConnectionOfThePreviousOne) {
  Listener refusing(false), open(true);
  struct Case {
    const char* name;
    const Listener* dest;
    uint8_t code;
  };
  for (const Case& c : {Case{"refused", &refusing, 5}, Case{"connected", &open, 0}}) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client_.set_socket(client_.remote_socket, pair[0]);
    client_.set_dest_addr(c.dest->addr);
    platform::Endpoint reported;
    EXPECT_EQ(direct_connect(client_, &reported), c.code);
    EXPECT_TRUE(partner_closed(pair[1]));
    close(pair[1]);
    // The new socket stays in the record whatever the result.
    EXPECT_GE(client_.remote_socket, 0);
    if (c.code == 0) {
      // The reply names the daemon's end of the new connection.
      EXPECT_EQ(reported.ipv4_net(), htonl(INADDR_LOOPBACK));
      EXPECT_NE(reported.port_net(), c.dest->addr.sin_port);
    }
  }
}

}  // namespace
}  // namespace tarvex
