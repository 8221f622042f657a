// The client side towards a next server, against scripted fake servers on
// loopback: the bytes sent, the replies read and the codes returned.
#include "daemon/upstream/upstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "tests/unit/temp_dir.h"

namespace tarvex {
namespace {

using namespace std::string_literals;

// One turn of a fake server: wait for `expect` more bytes (or for `until` to
// have arrived), pause, then send.
struct Step {
  // Counted on top of what earlier steps took in: run() keeps a running total, so steps of 3 and
  // 10 wait for 3 and then 13 bytes. It is a minimum, since one read may bring more.
  size_t expect = 0;
  // Searched for in everything received since the connection began, so a text that is already
  // there ends the wait at once. HTTP scripts use it because the length of their request varies.
  std::string until;
  // Slept after the wait and before the send. The split-reply cases use 150 here so that the
  // client meets the first part alone before the second one arrives.
  int delay_ms = 0;
  // An empty text sends nothing, which makes a step that just waits, such as the one for the ten
  // request bytes before a scripted reply.
  std::string send;
};

// The directory iterator holds a descriptor of its own while it counts, so the number is one
// higher than the caller's own descriptors. Compare two results of this function with each other,
// not with a fixed number.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A closed peer counts as readable too, because poll reports the end of the stream as an event;
// the recv that follows has to tell data from a close. A timeout and a poll error both give false.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A next server on 127.0.0.1 that plays its steps to the first connection,
// then records whatever else arrives until the peer closes (or closes itself
// when close_after is set).
class FakeServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not run yet. The port stays 0 for bind, the kernel picks a free
  // one, and getsockname reads it back for addr().
  FakeServer(std::vector<Step> steps, bool close_after = false)
      : steps_(std::move(steps)), close_after_(close_after) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = a;
    // Started last, when the listening socket and the address are in place, because run() uses the
    // members from its first line.
    thread_ = std::thread([this] { run(); });
  }
  // A std::thread that is still joinable when destroyed ends the program, so the join must happen
  // even when an ASSERT leaves the test early. After an explicit finish() this call finds nothing
  // left to do.
  ~FakeServer() { finish(); }

  sockaddr_in addr() const { return addr_; }
  // Waits for the server to finish; then received() and accepted() are stable.
  void finish() {
    // The flag just cuts short the wait for a connection. Once one is accepted, the join lasts
    // until the steps are played and, without close_after, until the peer closes or a read waits 5
    // seconds in vain. Tests therefore close their own end before they call this.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }
  // No lock guards this string while the thread appends to it; the join in finish() is what makes
  // the thread's writes visible to the test.
  const std::string& received() const { return received_; }
  bool accepted() const { return accepted_; }

 private:
  // Returns false for a timeout, a close and an error alike, and each of the loops in run() stops
  // on that. A client that sends too little thus delays the script by up to 5 seconds but cannot
  // hang it.
  bool read_more(int fd) {
    char buf[4096];
    if (!readable(fd, 5000)) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, n);
    return true;
  }

  void run() {
    // A connection already queued is served even when finish() came first.
    bool pending = false;
    // At most 150 polls of 20 ms, about three seconds. The short slices let the thread notice
    // finish() quickly in tests where no connection is ever made.
    for (int waited = 0; waited < 3000 && !pending; waited += 20) {
      pending = readable(listen_fd_, 20);
      if (!pending && stopping_) return;
    }
    if (!pending) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    accepted_ = true;
    // Total number of bytes that must have arrived before the current step may answer, counted
    // from the start of the connection.
    size_t wanted = 0;
    for (const Step& s : steps_) {
      wanted += s.expect;
      while (received_.size() < wanted && read_more(fd)) {
      }
      while (!s.until.empty() && received_.find(s.until) == std::string::npos && read_more(fd)) {
      }
      // If a step took in more than it asked for, as with `until`, the next step counts from what
      // is really there. After a 37-byte request matched by `until`, a following `expect` of 0
      // goes on at once.
      wanted = std::max(wanted, received_.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
      // The client may have closed already after a bad reply; MSG_NOSIGNAL turns the SIGPIPE that
      // would kill the test program into an error return, which is ignored.
      if (!s.send.empty()) send(fd, s.send.data(), s.send.size(), MSG_NOSIGNAL);
    }
    // Staying open is what lets a client run into its own timeout instead of seeing a close, and
    // it also catches bytes sent after the last step. With close_after the client meets the end of
    // the stream right behind the last scripted byte.
    if (!close_after_) {
      while (read_more(fd)) {
      }
    }
    close(fd);
  }

  std::vector<Step> steps_;
  bool close_after_;
  // Atomic because finish() sets it from the test's thread while run() polls it from the server's.
  std::atomic<bool> stopping_ = false;
  int listen_fd_ = -1;
  sockaddr_in addr_{};
  std::thread thread_;
  std::string received_;
  bool accepted_ = false;
};

// Takes the port in host order. The result of inet_pton is not checked, so the text has to be a
// valid dotted address.
sockaddr_in ipv4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Takes int so that values above 127, such as 255, can be listed without casts. Appending one by
// one keeps zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// 5, code, 0, 1, 10.1.2.3, port 0x1234.
std::string v5_reply(int code) { return bytes({5, code, 0, 1, 10, 1, 2, 3, 0x12, 0x34}); }

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    log_path_ = tmp_.file("main.log");
    log_set_main_file(log_path_);
    log_set_threshold(10);
    client_ = std::make_unique<ClientRecord>();
    client_->buffer_size = kClientBufferSize;
    client_->buffer = std::make_unique<uint8_t[]>(kClientBufferSize);
    client_->timeout_ms = 2000;
    client_->set_dest_addr(ipv4("192.168.7.9", 8080));
  }
  // Runs twice in tests that call fresh(), once by hand and once by gtest, so it must leave a
  // state it can meet again: peer_ goes back to -1 to prevent a second close of a number that may
  // by then belong to another socket.
  void TearDown() override {
    for (auto* s : {&client_->client_socket, &client_->remote_socket, &client_->udp_socket})
      client_->close_socket(*s);
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
    // The log is pointed away from the file before the file is removed, so later lines do not go
    // to a deleted one.
    log_set_main_file("");
    std::remove(log_path_.c_str());  // fresh() starts an empty log
  }

  // Points the record at a next server of the given kind.
  void use_server(const FakeServer& fake, uint8_t kind, std::vector<uint8_t> methods = {0},
                  std::optional<std::string> login = {}, std::optional<std::string> password = {}) {
    use_server(fake.addr(), kind, std::move(methods), std::move(login), std::move(password));
  }
  // By default the entry offers method 0 alone and has no credentials. An absent login or password
  // differs from an empty one, which is why both are optional.
  void use_server(sockaddr_in addr, uint8_t kind, std::vector<uint8_t> methods = {0},
                  std::optional<std::string> login = {}, std::optional<std::string> password = {}) {
    auto s = std::make_shared<SocksServer>();
    s->server_addr = addr;
    s->name = "next";
    // Taken before the next statement moves the vector away; the other way round the count would
    // come from a moved-from vector.
    s->method_count = static_cast<int32_t>(methods.size());
    s->methods = std::move(methods);
    s->login = std::move(login);
    s->password = std::move(password);
    s->server_kind = kind;
    client_->set_next_server(s);
  }

  // Each case of a table starts from a fresh record and log.
  void fresh() {
    // The record that gtest's own SetUp made is thrown away by the first call. Sockets and servers
    // set on the record before this call are lost, so a case sets them up afterwards.
    TearDown();
    SetUp();
  }

  // A connected pair; the record's client_socket is one end.
  void make_client_socket() {
    // The record takes sv[0] and the fixture keeps sv[1] as peer_, from which a test reads what
    // the daemon tells its client. TearDown closes both ends.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client_->set_socket(client_->client_socket, sv[0]);
    peer_ = sv[1];
  }

  // Opens the file anew on each call, so it sees lines written since the last one.
  std::string log_text() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A plain substring search over the whole log. The line end in many expected messages matters:
  // "socks 1\n" does not match a line about method 130, while "socks 1" would.
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  // Whatever is waiting on remote_socket right now (after a short wait).
  std::string pending_on_remote() {
    // Collects until the socket has been quiet for 100 ms or the peer has closed. It consumes what
    // it reads, and must run before close_remote(), which takes the socket away.
    std::string out;
    char buf[256];
    while (readable(client_->remote_socket, 100)) {
      ssize_t n = recv(client_->remote_socket, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

  // Gives the fake server the end of the stream it waits for; called before finish() so that the
  // join does not sit out the server's read timeout.
  void close_remote() { client_->close_socket(client_->remote_socket); }

  // Declared first and so destroyed last, after the members that use files in it.
  TempDir tmp_;
  std::string log_path_;
  std::unique_ptr<ClientRecord> client_;
  int peer_ = -1;
};

// Connect request for the destination set in SetUp: version 5, command 1, a zero, address type 1,
// four address bytes and the port 0x1f90. Its ten bytes are what the scripts wait for after the
// greeting.
const std::string kConnect = bytes({5, 1, 0, 1, 192, 168, 7, 9, 0x1f, 0x90});

// Opens the connection and negotiates as two separate calls, so the bytes received end with the
// negotiation and no request follows. A refusal gives 5, and an answer cut short gives 1.
TEST_F(UpstreamTest, Socks5NegotiationOutcomes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> methods;
    std::optional<std::string> login, password;
    std::vector<Step> steps;
    uint8_t code;
    std::string sent;  // everything the daemon sent, in order
    const char* message;
  };
  // Two methods make a greeting of four bytes and one method makes three, which is why the first
  // step waits for 4 or 3.
  const std::string greet02 = bytes({5, 2, 0, 2});
  // Twelve bytes: the version 1, then each field behind its own length, 3 for the login and 6 for
  // the password.
  const std::string subneg = bytes({1, 3}) + "bob" + bytes({6}) + "secret";
  // Two pairs are easy to break. A password answer is accepted with version 1 or 5 as long as its
  // status is 0. Method 1 without a module succeeds with no further exchange, while method 3 fails
  // with 5, although the choice is logged for both.
  std::vector<Case> cases = {
      {"method 255",
       {0, 2},
       {},
       {},
       {{4, "", 0, bytes({5, 255})}},
       5,
       greet02,
       "Wrong response from socks server\n"},
      {"wrong version",
       {0, 2},
       {},
       {},
       {{4, "", 0, bytes({4, 0})}},
       5,
       greet02,
       "Wrong response from socks server\n"},
      {"method not offered",
       {0},
       {},
       {},
       {{3, "", 0, bytes({5, 2})}},
       5,
       bytes({5, 1, 0}),
       "Wrong auth method returned\n"},
      {"password chosen, none in the entry",
       {0, 2},
       "bob",
       {},
       {{4, "", 0, bytes({5, 2})}},
       5,
       greet02,
       "Username/Password auth failed\n"},
      {"password accepted",
       {0, 2},
       "bob",
       "secret",
       {{4, "", 0, bytes({5, 2})}, {subneg.size(), "", 0, bytes({1, 0})}},
       0,
       greet02 + subneg,
       "Choosed auth method for socks 2\n"},
      {"password accepted, version 5 answer",
       {2},
       "bob",
       "secret",
       {{3, "", 0, bytes({5, 2})}, {subneg.size(), "", 0, bytes({5, 0})}},
       0,
       bytes({5, 1, 2}) + subneg,
       "Choosed auth method for socks 2\n"},
      {"password refused",
       {0, 2},
       "bob",
       "secret",
       {{4, "", 0, bytes({5, 2})}, {subneg.size(), "", 0, bytes({1, 1})}},
       5,
       greet02 + subneg,
       "Username/Password auth failed\n"},
      {"module method without module",
       {1},
       {},
       {},
       {{3, "", 0, bytes({5, 1})}},
       0,
       bytes({5, 1, 1}),
       "Choosed auth method for socks 1\n"},
      {"unknown method offered and chosen",
       {3},
       {},
       {},
       {{3, "", 0, bytes({5, 3})}},
       5,
       bytes({5, 1, 3}),
       "Choosed auth method for socks 3\n"},
      {"short answer",
       {0},
       {},
       {},
       {{3, "", 0, bytes({5})}},
       1,
       bytes({5, 1, 0}),
       "Cant recv enouph data from socket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    {
      // Closing after the script turns the one-byte answer into an end of stream, so that case
      // fails at once instead of waiting for the record's timeout.
      FakeServer fake(c.steps, true);
      use_server(fake, kServerSocks5, c.methods, c.login, c.password);
      ASSERT_EQ(upstream_open(*client_), 0);
      EXPECT_EQ(upstream_socks5_negotiate(*client_), c.code);
      close_remote();
      fake.finish();
      EXPECT_EQ(fake.received(), c.sent);
    }
    EXPECT_TRUE(logged(c.message)) << log_text();
  }
}

// A stand-in for an Auth module: records what it was given.
int32_t g_auth_side = -1;
// What test_auth returns next: 0 lets the negotiation succeed, anything else makes it fail. The
// test sets it before each round.
int32_t g_auth_result = 0;
// The handle depends on the user name, so finding 77 in the record later proves two things at
// once: the pointer was the one to the record's session, and the name passed was null.
int32_t test_auth(tarvex_handle* session, int32_t, char* user_name, int32_t side) {
  g_auth_side = side;
  *session = user_name == nullptr ? 77 : 1;
  return g_auth_result;
}
// Not meant to do any coding; the test compares its address with the one installed in the record.
int32_t test_coder(tarvex_handle, const sockaddr_in*, const sockaddr_in*, uint8_t*, int32_t*,
                   int32_t) {
  return 0;
}
int32_t test_shutdown(tarvex_handle) { return 0; }

// Offers method 130, which a published generation maps to the functions above, and runs it with
// the module saying yes and then no. On failure the session handle is still stored, but neither
// the coder nor the shutdown function is installed, so the relay would find nothing to call.
TEST_F(UpstreamTest, Socks5ModuleMethodInstallsCoderOrFails) {
  auto gen = std::make_shared<Generation>();
  AuthMethod m;
  m.method = 130;
  m.auth_function = ExtFn<tarvex_auth_fn>(test_auth);
  m.coder_function = ExtFn<tarvex_coder_fn>(test_coder);
  m.shutdown_function = ExtFn<tarvex_shutdown_fn>(test_shutdown);
  gen->auth_methods.push_back(std::move(m));
  // Generations are shared by the whole program. The earlier one is kept and published again at
  // the end, so that later tests do not find method 130.
  auto previous = publish_generation(gen);
  for (int32_t result : {0, 1}) {
    SCOPED_TRACE(result);
    fresh();
    g_auth_result = result;
    FakeServer fake({{3, "", 0, bytes({5, 130})}}, true);
    use_server(fake, kServerSocks5, {130});
    ASSERT_EQ(upstream_open(*client_), 0);
    EXPECT_EQ(upstream_socks5_negotiate(*client_), result == 0 ? 0 : 5);
    EXPECT_EQ(g_auth_side, 1);
    EXPECT_EQ(client_->upstream_auth_session, 77u);
    EXPECT_EQ(client_->upstream_coder.fn, result == 0 ? test_coder : nullptr);
    EXPECT_EQ(client_->upstream_shutdown.fn, result == 0 ? test_shutdown : nullptr);
    EXPECT_EQ(logged("External Authentication failed with socks server\n"), result != 0);
    close_remote();
  }
  publish_generation(previous);
}

// Runs the whole path through upstream_connect: greeting, method answer, request, reply. The
// server's reply code is returned as it stands, for example 4 or 5, while a reply that cannot be
// used gives 1.
TEST_F(UpstreamTest, Socks5ConnectReplies) {
  struct Case {
    const char* what;
    std::vector<Step> reply;  // after the request
    uint8_t code;
    // Shows that the reply is consumed to its last byte and no further. Bytes read too far would
    // be missing from the start of the relayed stream.
    std::string left;  // what stays in the socket for the relay
    const char* message;
  };
  // Announces a name of 9 characters but carries four of them; the other five, the port and the
  // banner come 150 ms later. The client has to go on reading until all 16 bytes of the reply are
  // in.
  const std::string name_head = bytes({5, 0, 0, 3, 9}) + "loca";
  const std::string name_tail = "lhost"s + bytes({0, 80}) + "banner";
  // The one-character name makes a reply of eight bytes, two fewer than an IPv4 one, so taking ten
  // regardless would swallow the "xy" behind it. Its name "0" resolves to 0.0.0.0. In the first
  // case 0x1234 is port 4660.
  std::vector<Case> cases = {
      {"success", {{0, "", 0, v5_reply(0) + "banner"}}, 0, "banner", "IPv4 Adress: 10.1.2.3:4660"},
      {"reply field passed through", {{0, "", 0, v5_reply(4)}}, 4, "", "Receiving Socks response"},
      {"refused", {{0, "", 0, v5_reply(5)}}, 5, "", "Receiving Socks response"},
      {"one-character name",
       {{0, "", 0, bytes({5, 0, 0, 3, 1, '0', 0, 80}) + "xy"}},
       0,
       "xy",
       "Adress: 0 (0.0.0.0:80)"},
      {"name split across two segments",
       {{0, "", 0, name_head}, {0, "", 150, name_tail}},
       0,
       "banner",
       "Adress: localhost (127.0.0.1:80)"},
      {"IPv6 reply",
       {{0, "", 0, bytes({5, 0, 0, 4}) + std::string(18, '\1')}},
       1,
       "",
       "IPv6 Adress format - Not Supported\n"},
      {"wrong version",
       {{0, "", 0, bytes({4, 0, 0, 1, 1, 2, 3, 4, 0, 1})}},
       1,
       "",  // judged once ten bytes are in hand; the client is ended
       "Wrong  response packet version\n"},
      {"non-zero reserved byte",
       {{0, "", 0, bytes({5, 0, 1, 1, 1, 2, 3, 4, 0, 1})}},
       1,
       "",
       "Wrong  response packet version\n"},
      {"closed inside the reply",
       {{0, "", 0, bytes({5, 0, 0, 1, 1, 2})}},
       1,
       "",
       "can't receive enouph data for response\n"},
      // Ten bytes are read before the head is judged.
      {"wrong version, closed inside the reply",
       {{0, "", 0, bytes({4, 0, 0, 1, 1, 2})}},
       1,
       "",
       "can't receive enouph data for response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The second step waits for the ten request bytes and sends nothing; the case's own steps then
    // answer without waiting for more input. A reply can thus be split without repeating the wait.
    std::vector<Step> steps = {{3, "", 0, bytes({5, 0})}, {10, "", 0, ""}};
    steps.insert(steps.end(), c.reply.begin(), c.reply.end());
    FakeServer fake(steps, true);
    use_server(fake, kServerSocks5);
    platform::Endpoint reported;
    EXPECT_EQ(upstream_connect(*client_, &reported), c.code);
    // The client is told the local end of the connection to the next server.
    platform::Endpoint local;
    // Read while the connection is still open. The comparison runs for the refused and broken
    // replies too, so the address is reported whatever the outcome.
    socklen_t len = sizeof local;
    getsockname(client_->remote_socket, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(reported.port_net(), local.port_net());
    EXPECT_EQ(reported.ipv4_net(), local.ipv4_net());
    EXPECT_EQ(pending_on_remote(), c.left);
    close_remote();
    fake.finish();
    EXPECT_EQ(fake.received(), bytes({5, 1, 0}) + kConnect);
    EXPECT_TRUE(logged(c.message)) << log_text();
  }
}

// SOCKS4 has no greeting, so the request is the first thing sent. Code 90 becomes 0 and code 91
// becomes 5. The reply must start with 0, not 4, and the address inside it does not affect the
// result.
TEST_F(UpstreamTest, Socks4ConnectRequestAndReplies) {
  struct Case {
    const char* what;
    std::optional<std::string> login;
    std::string reply;
    uint8_t code;
    const char* message;
  };
  std::vector<Case> cases = {
      {"granted, no user id", {}, bytes({0, 90, 0, 0, 0, 0, 0, 0}), 0, "Receiving Socks response"},
      {"granted with user id", "bob", bytes({0, 90, 1, 2, 3, 4, 5, 6}), 0,
       "Sending 1 request to socks"},
      {"rejected", {}, bytes({0, 91, 0, 0, 0, 0, 0, 0}), 5, "Request rejected by socks server\n"},
      {"wrong version",
       {},
       bytes({4, 90, 0, 0, 0, 0, 0, 0}),
       1,
       "Wrong  response packet version 4\n"},
      {"short", {}, bytes({0, 90, 0}), 1, "can't receive enouph data for response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The user id is closed by a zero byte even when there is none, so the request is 9 bytes
    // without a login and 12 with "bob".
    std::string request = bytes({4, 1, 0x1f, 0x90, 192, 168, 7, 9}) + c.login.value_or("") + '\0';
    FakeServer fake({{request.size(), "", 0, c.reply}}, true);
    use_server(fake, kServerSocks4, {0}, c.login);
    platform::Endpoint reported;
    EXPECT_EQ(upstream_connect(*client_, &reported), c.code);
    close_remote();
    fake.finish();
    EXPECT_EQ(fake.received(), request);
    EXPECT_TRUE(logged(c.message)) << log_text();
  }
}

TEST_F(UpstreamTest, ConnectFailuresOfTheNextServer) {
  // A port bound without listening refuses, and no other process can take
  // it while the test runs.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose. The getsockname below then replaces it with the real port,
  // which the server entry needs.
  sockaddr_in closed = ipv4("127.0.0.1", 0);
  socklen_t len = sizeof closed;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &len);
  use_server(closed, kServerSocks5);
  platform::Endpoint reported;
  EXPECT_EQ(upstream_connect(*client_, &reported), 5);
  EXPECT_TRUE(logged("Failed to connect to socks: connect() error: ")) << log_text();
  EXPECT_TRUE(logged("Connecting to socks server at 127.0.0.1:")) << log_text();
  // A second try with the same record (a mapper's next host) does not keep
  // the first connection open.
  size_t open_before = open_descriptors();
  // Both counts include the descriptor of the counting itself, so they are equal exactly when the
  // second attempt leaves as many sockets open as the first.
  EXPECT_EQ(upstream_connect(*client_, &reported), 5);
  EXPECT_EQ(open_descriptors(), open_before);
  // Held open until both attempts are over; released earlier, the port could be taken by a program
  // that does listen.
  close(probe);
}

// SOCKS4 with bind is absent from the list because it is supported and tested on its own. 7 is the
// SOCKS5 reply code for a command that is not supported.
TEST_F(UpstreamTest, WrongKindsAreRefusedWithoutAConnection) {
  struct Case {
    uint8_t kind;
    int op;  // 0 bind, 1 udp
  };
  for (Case c : {Case{kServerHttpProxy, 0}, Case{kServerSocks4, 1}, Case{kServerHttpProxy, 1}}) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << c.op);
    fresh();
    // Nobody is expected to connect; the destructor stops the server's wait within one poll slice.
    FakeServer fake({}, true);
    use_server(fake, c.kind);
    platform::Endpoint reported;
    uint8_t rc = c.op == 0 ? upstream_bind(*client_, &reported, SocksVersion::k5)
                           : upstream_udp_associate(*client_, &reported);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(client_->remote_socket, -1);
  }
}

// A bind has two replies: the first goes to the client at once, the second comes back through
// `reported` for the caller to pass on. The client may speak another SOCKS version than the next
// server, in which case the first reply is rewritten.
TEST_F(UpstreamTest, BindRelaysTheFirstReplyAndReturnsTheSecond) {
  struct Case {
    uint8_t kind;
    SocksVersion version;
    std::string request, first, second;
    std::string relayed;  // what the client gets
  };
  const std::string second5 = bytes({5, 0, 0, 1, 10, 9, 8, 7, 0x30, 0x39});
  // The rewriting moves fields as well as the code: SOCKS5 puts the address before the port and
  // reports success as 0, SOCKS4 puts the port first and uses 90.
  std::vector<Case> cases = {
      {kServerSocks5, SocksVersion::k5, bytes({5, 1, 0, 5, 2, 0, 1, 192, 168, 7, 9, 0x1f, 0x90}),
       v5_reply(0), second5, v5_reply(0)},
      {kServerSocks5, SocksVersion::k4, bytes({5, 1, 0, 5, 2, 0, 1, 192, 168, 7, 9, 0x1f, 0x90}),
       v5_reply(0), second5, bytes({0, 90, 0x12, 0x34, 10, 1, 2, 3})},
      {kServerSocks4, SocksVersion::k5, bytes({4, 2, 0x1f, 0x90, 192, 168, 7, 9, 0}),
       bytes({0, 90, 0x12, 0x34, 10, 1, 2, 3}), bytes({0, 90, 0x30, 0x39, 10, 9, 8, 7}),
       v5_reply(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << int(c.version));
    fresh();
    // Has to follow fresh(), which closes peer_ and replaces the record.
    make_client_socket();
    // Both replies in one segment: the second must not be lost with the first.
    std::vector<Step> steps;
    if (c.kind == kServerSocks5)
      steps = {{3, "", 0, bytes({5, 0})}, {10, "", 0, c.first + c.second}};
    else
      steps = {{c.request.size(), "", 0, c.first + c.second}};
    FakeServer fake(steps, true);
    use_server(fake, c.kind);
    platform::Endpoint reported;
    EXPECT_EQ(upstream_bind(*client_, &reported, c.version), 0);
    EXPECT_EQ(reported.ipv4_net(), inet_addr("10.9.8.7"));
    EXPECT_EQ(ntohs(reported.port_net()), 0x3039);
    char got[32];
    ASSERT_TRUE(readable(peer_, 1000));
    ssize_t n = recv(peer_, got, sizeof got, 0);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), c.relayed);
    close_remote();
    fake.finish();
    EXPECT_EQ(fake.received(), c.request);
  }
}

TEST_F(UpstreamTest, UdpAssociateAsksWithZerosAndKeepsTheRelayAddress) {
  // The client's TCP connection needs an IPv4 local address.
  int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la = ipv4("127.0.0.1", 0);
  socklen_t len = sizeof la;
  ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(listen(lst, 1), 0);
  ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr*>(&la), &len), 0);
  // The connection completes in the listener's queue, so connect returns before accept is called
  // and one thread is enough. Closing the listener afterwards leaves the accepted socket open.
  peer_ = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  client_->set_socket(client_->client_socket, accept(lst, nullptr, nullptr));
  close(lst);

  const std::string relay = bytes({5, 0, 0, 1, 127, 0, 0, 2, 0x27, 0x10});
  // Left open after the reply, unlike in most tests here: in SOCKS5 the UDP association lasts as
  // long as the TCP connection that asked for it.
  FakeServer fake({{3, "", 0, bytes({5, 0})}, {10, "", 0, relay}});
  use_server(fake, kServerSocks5);
  // The address the client named is where its own datagrams come from, not
  // the daemon's; it is not passed on.
  client_->set_dest_addr(ipv4("127.0.0.1", 5353));
  platform::Endpoint reported;
  ASSERT_EQ(upstream_udp_associate(*client_, &reported), 0);
  ASSERT_GE(client_->udp_socket, 0);
  platform::Endpoint udp;
  // getsockname reads this as the room available and overwrites it, so the value left by the
  // earlier call must be replaced by the size of the Endpoint.
  len = sizeof udp;
  getsockname(client_->udp_socket, reinterpret_cast<sockaddr*>(&udp), &len);
  EXPECT_EQ(reported.port_net(), udp.port_net());
  EXPECT_EQ(reported.ipv4_net(), inet_addr("127.0.0.1"));
  ASSERT_TRUE(client_->upstream_udp_relay);
  EXPECT_EQ(client_->upstream_udp_relay->ipv4_net(), inet_addr("127.0.0.2"));
  EXPECT_EQ(ntohs(client_->upstream_udp_relay->port_net()), 10000);
  EXPECT_TRUE(logged("Response: 0\n"));
  EXPECT_TRUE(logged("UDP request ok\n"));
  close_remote();
  fake.finish();
  EXPECT_EQ(fake.received(), bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
}

// The server's code 2 comes back unchanged, and no UDP socket is left in the record that a caller
// could take for a working relay.
TEST_F(UpstreamTest, UdpAssociateRefusedByTheNextServer) {
  FakeServer fake({{3, "", 0, bytes({5, 0})}, {10, "", 0, v5_reply(2)}}, true);
  use_server(fake, kServerSocks5);
  platform::Endpoint reported;
  EXPECT_EQ(upstream_udp_associate(*client_, &reported), 2);
  EXPECT_EQ(client_->udp_socket, -1);
  EXPECT_TRUE(logged("Response: 2\n"));
}

// --- HTTP CONNECT ---

TEST_F(UpstreamTest, HttpRequestAuthorizationLine) {
  struct Case {
    const char* what;
    std::vector<uint8_t> methods;
    std::optional<std::string> login, password;
    std::string auth;  // expected line, or empty for none
  };
  // The line appears when a login, a password and method 2 are all present; if one of them is
  // missing, the request goes out without it. The encoded text is "bob:secret" in base64.
  std::vector<Case> cases = {
      {"no login", {0, 2}, {}, {}, ""},
      {"login and password with method 2",
       {0, 2},
       "bob",
       "secret",
       "Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n"},
      {"without method 2", {0}, "bob", "secret", ""},
      {"login without password", {2}, "bob", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    FakeServer fake({{0, "\r\n\r\n", 0, "HTTP/1.0 200 OK\r\n\r\n"}}, true);
    use_server(fake, kServerHttpProxy, c.methods, c.login, c.password);
    platform::Endpoint reported;
    EXPECT_EQ(upstream_connect(*client_, &reported), 0);
    close_remote();
    fake.finish();
    EXPECT_EQ(fake.received(), "CONNECT 192.168.7.9:8080 HTTP/1.0\r\n" + c.auth + "\r\n");
    std::string log = log_text();
    // One log line: the request's line ends are shown escaped.
    EXPECT_NE(log.find("Sending to proxy:\\x0aCONNECT 192.168.7.9:8080 HTTP/1.0\\x0d\\x0a"),
              std::string::npos);
    // The credentials never reach the log.
    EXPECT_EQ(log.find("Ym9iOnNlY3JldA"), std::string::npos) << log;
    // The masked line has to be in the log exactly when a real one was sent, so both a leak and a
    // missing trace fail.
    EXPECT_EQ(log.find("Proxy-Authorization: Basic ****\\x0d\\x0a") != std::string::npos,
              !c.auth.empty())
        << log;
  }
}

// The limit counts the login, the colon and the password together: 200 + 1 + 183 is 384 and is
// sent, one character more returns 1. Nothing at all reaches the server in that case, not even a
// request without credentials.
TEST_F(UpstreamTest, HttpCredentialsUpTo384BytesAreSent) {
  for (size_t total : {384u, 385u}) {
    SCOPED_TRACE(total);
    fresh();
    std::string login(200, 'u'), password(total - 201, 'p');
    FakeServer fake({{0, "\r\n\r\n", 0, "HTTP/1.1 200 OK\r\n\r\n"}}, true);
    use_server(fake, kServerHttpProxy, {2}, login, password);
    ASSERT_EQ(upstream_open(*client_), 0);
    EXPECT_EQ(upstream_http_request(*client_), total == 384 ? 0 : 1);
    close_remote();
    fake.finish();
    EXPECT_EQ(fake.received().empty(), total == 385);
  }
}

TEST_F(UpstreamTest, HttpReplyOutcomes) {
  struct Case {
    const char* what;
    std::vector<Step> answer;  // after the request
    // Set just for the case of a close before the blank line. In the others the server stays open,
    // so a missing answer shows as a timeout and not as a broken connection.
    bool close_after;
    uint8_t code;
    std::string left;
    const char* message;
  };
  // The byte counts tell which chunk a log line is about: "HTTP/1.1 2" is 10 bytes and leaves the
  // result at 2, since the status is not complete yet. In the banner case the header is 19 bytes,
  // and what follows must stay unread. Status and blank line are each recognised across a chunk
  // border.
  std::vector<Case> cases = {
      {"granted in one chunk",
       {{0, "", 0, "HTTP/1.1 200 Connection established\r\n\r\n"}},
       false,
       0,
       "",
       "Receiving from proxy: \\x0aHTTP/1.1 200 Connection established\\x0d\\x0a\\x0d\\x0a\n"},
      {"407",
       {{0, "", 0, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}},
       false,
       2,
       "",
       "Waiting for proxy response\n"},
      {"status and blank line in separate chunks",
       {{0, "", 0, "HTTP/1.0 200 OK\r\nVia: x\r\n"}, {0, "", 150, "\r\n"}},
       false,
       0,
       "",
       "Received 25 bytes of proxy response. The result is 0\n"},
      {"blank line straddling two chunks",
       {{0, "", 0, "HTTP/1.0 200 OK\r\n\r"}, {0, "", 150, "\n"}},
       false,
       0,
       "",
       "Received 18 bytes of proxy response. The result is 0\n"},
      {"status straddling two chunks",
       {{0, "", 0, "HTTP/1.1 2"}, {0, "", 150, "00 OK\r\n\r\n"}},
       false,
       0,
       "",
       "Received 10 bytes of proxy response. The result is 2\n"},
      {"data after the header stays for the relay",
       {{0, "", 0, "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-banner\r\n"}},
       false,
       0,
       "SSH-2.0-banner\r\n",
       "Received 19 bytes of 32767 max\n"},
      {"closed before the blank line",
       {{0, "", 0, "HTTP/1.1 200 OK\r\n"}},
       true,
       255,
       "",
       "Peer broke connection\n"},
      {"nothing arrives in time", {}, false, 1, "", "timeout waiting data for/from client\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // Keeps the timeout case short while leaving ample time for the 150 ms pauses inside split
    // answers.
    client_->timeout_ms = 500;
    std::vector<Step> steps = {{0, "\r\n\r\n", 0, ""}};
    steps.insert(steps.end(), c.answer.begin(), c.answer.end());
    FakeServer fake(steps, c.close_after);
    use_server(fake, kServerHttpProxy);
    ASSERT_EQ(upstream_open(*client_), 0);
    ASSERT_EQ(upstream_http_request(*client_), 0);
    EXPECT_EQ(upstream_http_reply(*client_), c.code);
    EXPECT_EQ(pending_on_remote(), c.left);
    close_remote();
    fake.finish();
    EXPECT_TRUE(logged(c.message)) << log_text();
  }
}

}  // namespace
}  // namespace tarvex
