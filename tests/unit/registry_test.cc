// The client lists, the shared maxusers count and the re-read comparison.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/access/client_recheck.h"
#include "daemon/config/generation.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_registry.h"
#include "daemon/socks/client.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {
namespace {

void set_maxusers(int32_t n) {
  auto g = std::make_shared<Generation>();
  g->globals.maxusers = n;
  publish_generation(g);
}

std::list<ClientListEntry> entries_of(ClientList& list) {
  platform::MutexLock lock(list.mutex);
  return list.entries;
}

// Writes a record's state as its client thread does, under the record's lock.
void with_state(ClientRecord& record, const std::function<void(ClientState&)>& write) {
  platform::MutexLock lock(record.state_mutex);
  write(record.state);
}

// client_changed as the re-read calls it: with the record's lock held.
int changed(const UserEntry& entry, const ClientRecord& record) {
  platform::MutexLock lock(record.state_mutex);
  return client_changed(entry, record);
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { reset_client_count(); }
  void TearDown() override {
    set_maxusers(-1);
    reset_client_count();
  }
};

TEST_F(Registry, LimitCountsAllListsTogether) {
  set_maxusers(2);
  ClientList socks_like, mapper_like;
  ClientRecord a, b, c;
  EXPECT_EQ(client_list_add(&a, 1, socks_like), 0);
  EXPECT_EQ(client_list_add(&b, 2, mapper_like), 0);
  EXPECT_EQ(registered_client_count(), 2);
  EXPECT_EQ(client_list_add(&c, 3, socks_like), 1);
  EXPECT_EQ(client_list_add(&c, 3, mapper_like), 1);
  EXPECT_EQ(registered_client_count(), 2);
  EXPECT_EQ(client_list_remove(&b, mapper_like), 0);
  EXPECT_EQ(client_list_add(&c, 3, socks_like), 0);
  // Newest first.
  std::list<ClientListEntry> entries = entries_of(socks_like);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().record, &c);
  EXPECT_EQ(entries.front().thread_id, 3);
}

TEST_F(Registry, RemoveFromEmptyAndMissing) {
  ClientList list;
  ClientRecord a, b;
  EXPECT_EQ(client_list_remove(&a, list), 0);  // already cleared away
  EXPECT_EQ(registered_client_count(), 0);
  ASSERT_EQ(client_list_add(&a, 1, list), 0);
  EXPECT_EQ(client_list_remove(&b, list), 1);
  EXPECT_EQ(registered_client_count(), 1);
  EXPECT_EQ(client_list_remove(&a, list), 0);
  EXPECT_EQ(registered_client_count(), 0);
}

TEST_F(Registry, ClearCancelsEverySocketAndEmptiesTheList) {
  ClientList list;
  ClientRecord a, b;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  a.set_socket(a.client_socket, fds[0]);
  b.set_socket(b.remote_socket, fds[1]);
  ASSERT_EQ(client_list_add(&a, 1, list), 0);
  ASSERT_EQ(client_list_add(&b, 2, list), 0);
  client_list_clear(list);
  EXPECT_TRUE(entries_of(list).empty());
  EXPECT_EQ(registered_client_count(), 0);
  EXPECT_TRUE(platform::is_cancelled(fds[0]));
  EXPECT_TRUE(platform::is_cancelled(fds[1]));
  // The threads of the cleared clients then find the list empty.
  EXPECT_EQ(client_list_remove(&a, list), 0);
  platform::sock_close(fds[0]);
  platform::sock_close(fds[1]);
}

TEST_F(Registry, LimitHoldsUnderContention) {
  // Every round, all threads try to enter at once (half of them into each
  // list) and leave only when all have tried: exactly the limit get in.
  constexpr int kLimit = 5, kThreads = 8, kRounds = 200;
  set_maxusers(kLimit);
  ClientList lists[2];
  std::barrier all_tried(kThreads), all_left(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> round_count[kRounds] = {};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ClientList& list = lists[t % 2];
      for (int round = 0; round < kRounds; ++round) {
        ClientRecord r;
        bool in = client_list_add(&r, t, list) == 0;
        if (in) ++round_count[round];
        all_tried.arrive_and_wait();
        if (in) {
          EXPECT_EQ(client_list_remove(&r, list), 0);
        }
        all_left.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(round_count[round].load(), kLimit);
  EXPECT_EQ(registered_client_count(), 0);
}

extern "C" int32_t other_handler(tarvex_handle, int32_t, int32_t, const sockaddr_in*,
                                 const sockaddr_in*, uint8_t*, int32_t*, int32_t, int32_t) {
  return 0;
}
extern "C" int32_t dynauth_two(const sockaddr_in*, uint8_t* method) {
  *method = 2;
  return 0;
}
extern "C" int32_t dynauth_fails(const sockaddr_in*, uint8_t*) { return 1; }
extern "C" int32_t ext_password(tarvex_handle*, const sockaddr_in*, const char*, const char*) {
  return 0;
}

// A dynauth that holds its first caller until released and answers 2.
struct HeldDynauth {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;  // guarded by mutex
  std::atomic<int> calls{0};
};
HeldDynauth g_held;

extern "C" int32_t dynauth_held(const sockaddr_in*, uint8_t* method) {
  if (g_held.calls++ == 0) {
    std::unique_lock lock(g_held.mutex);
    g_held.entered = true;
    g_held.cv.notify_all();
    g_held.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_held.released; });
  }
  *method = 2;
  return 0;
}

TEST_F(Registry, RecheckDuringSetupLeavesAClientWhoseMethodIsNotFixedYet) {
  g_held.calls = 0;
  g_held.entered = g_held.released = false;
  auto gen = std::make_shared<Generation>();
  UserEntry& user = gen->users.emplace_back();
  user.ip_ranges = {AddressRange{inet_addr("127.0.0.0"), inet_addr("127.255.255.255")}};
  user.auth = 0;
  user.dynauth = ExtFn<tarvex_dynauth_fn>(dynauth_held);
  publish_generation(gen);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ClientRecord record;
  record.set_kind(kKindSocks);
  record.set_socket(record.client_socket, fds[0]);
  record.client_addr = platform::Endpoint::ipv4(inet_addr("127.0.0.9"), 0);
  ASSERT_EQ(client_list_add(&record, 1, socks_client_list()), 0);

  std::thread setup([&] { client_setup(record); });
  {
    std::unique_lock lock(g_held.mutex);
    ASSERT_TRUE(g_held.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_held.entered; }));
  }
  // The client is inside its dynauth call: its method (2) is not stored yet,
  // so the check must not compare it with the entry and cancel the client.
  EXPECT_EQ(recheck_clients(), 0);
  EXPECT_FALSE(platform::is_cancelled(fds[0]));
  {
    std::lock_guard lock(g_held.mutex);
    g_held.released = true;
    g_held.cv.notify_all();
  }
  platform::sock_close(fds[1]);  // the set-up then ends on the closed peer
  setup.join();
  EXPECT_EQ(record.own().auth_method, 2);
  EXPECT_EQ(record.get_user_entry().get(), &gen->users.front());
  // Once set up, the same check keeps it.
  EXPECT_EQ(recheck_clients(), 0);
  EXPECT_FALSE(platform::is_cancelled(fds[0]));
  EXPECT_EQ(client_list_remove(&record, socks_client_list()), 0);
  platform::sock_close(fds[0]);
  record.forget_socket(record.client_socket);
  record.set_user_entry(nullptr);
  publish_generation(std::make_shared<Generation>());
}

TEST_F(Registry, ClientChangedTable) {
  SocksServer upstream, twin, elsewhere;
  upstream.server_addr = platform::Endpoint::ipv4(inet_addr("10.0.0.1"), htons(1080));
  twin = upstream;  // another entry, same address and port
  elsewhere = upstream;
  elsewhere.server_addr.set_port_net(htons(1081));

  auto base_entry = [] {
    auto e = std::make_shared<UserEntry>();
    e->auth = 0;
    e->defrule = RuleAction::kAllow;
    return e;
  };
  struct Case {
    const char* what;
    std::function<void(UserEntry&)> entry;  // the new entry
    std::function<void(ClientState&)> rec;  // the running client
    int result;
  } cases[] = {
      {"nothing changed", [](UserEntry&) {}, [](ClientState&) {}, 0},
      {"denyproto matches kind", [](UserEntry& e) { e.denyproto = DenyProto::kSocks5; },
       [](ClientState&) {}, 1},
      {"denyproto other kind", [](UserEntry& e) { e.denyproto = DenyProto::kSocks4; },
       [](ClientState&) {}, 0},
      {"auth changed", [](UserEntry& e) { e.auth = 2; }, [](ClientState&) {}, 1},
      {"dynauth new", [](UserEntry& e) { e.dynauth = ExtFn<tarvex_dynauth_fn>(dynauth_two); },
       [](ClientState& r) { r.auth_method = 2; }, 1},
      {"handler changed", [](UserEntry& e) { e.handler = ExtFn<tarvex_handler_fn>(other_handler); },
       [](ClientState&) {}, 1},
      {"rules now refuse", [](UserEntry& e) { e.defrule = RuleAction::kDeny; },
       [](ClientState& r) { r.command = kCmdConnect; }, 1},
      {"request not sent yet, default deny", [](UserEntry& e) { e.defrule = RuleAction::kDeny; },
       [](ClientState& r) {
         r.command = kCmdNone;
         r.dest_addr = sockaddr_in{};
       },
       0},
      {"next server appears", [&](UserEntry& e) { e.nextsocks = &upstream; },
       [](ClientState& r) { r.command = kCmdConnect; }, 1},
      {"same next server address", [&](UserEntry& e) { e.nextsocks = &twin; },
       [&](ClientState& r) {
         r.command = kCmdConnect;
         r.next_server = std::shared_ptr<const SocksServer>(&upstream, [](const SocksServer*) {});
       },
       0},
      {"next server moved", [&](UserEntry& e) { e.nextsocks = &elsewhere; },
       [&](ClientState& r) {
         r.command = kCmdConnect;
         r.next_server = std::shared_ptr<const SocksServer>(&upstream, [](const SocksServer*) {});
       },
       1},
      {"password check now external",
       [](UserEntry& e) {
         e.auth = 2;
         e.extpasswordauth = ExtFn<tarvex_extpasswordauth_fn>(ext_password);
       },
       [](ClientState& r) { r.auth_method = 2; }, 1},
  };
  for (const Case& c : cases) {
    auto current = base_entry();
    ClientRecord record;
    with_state(record, [&](ClientState& s) {
      s.kind = kKindSocks5;
      s.auth_method = 0;
      s.command = kCmdNone;
      s.dest_addr = platform::Endpoint::ipv4(inet_addr("192.0.2.1"), htons(80));
      c.rec(s);
    });
    record.set_user_entry(current);
    UserEntry fresh = *base_entry();
    c.entry(fresh);
    EXPECT_EQ(changed(fresh, record), c.result) << c.what;
  }

  // dynauth on both sides: the method it gives decides; a failing call changes.
  auto current = base_entry();
  current->dynauth = ExtFn<tarvex_dynauth_fn>(dynauth_two);
  ClientRecord record;
  with_state(record, [](ClientState& s) {
    s.kind = kKindSocks5;
    s.auth_method = 2;
    s.command = kCmdNone;
  });
  record.set_user_entry(current);
  UserEntry fresh = *current;
  EXPECT_EQ(changed(fresh, record), 0);
  fresh.dynauth = ExtFn<tarvex_dynauth_fn>(dynauth_fails);
  EXPECT_EQ(changed(fresh, record), 1);

  // The same external password check on both sides: the client's name must
  // still be among the new entry's logins (names count case).
  auto external = base_entry();
  external->auth = 2;
  external->extpasswordauth = ExtFn<tarvex_extpasswordauth_fn>(ext_password);
  ClientRecord logged_in;
  with_state(logged_in, [](ClientState& s) {
    s.kind = kKindSocks5;
    s.auth_method = 2;
    s.command = kCmdNone;
  });
  logged_in.set_user_entry(external);
  UserEntry with_logins = *external;
  with_logins.logins.push_back(Credential{"alice", std::nullopt});
  struct NameCase {
    std::optional<std::string> name;
    int result;
  } names[] = {{"alice", 0}, {"Alice", 1}, {"bob", 1}, {std::nullopt, 1}};
  for (const NameCase& n : names) {
    with_state(logged_in, [&](ClientState& s) { s.user_name = n.name; });
    EXPECT_EQ(changed(with_logins, logged_in), n.result) << n.name.value_or("(none)");
  }

  // The entry's own logins: a client that logged in keeps its connection
  // only while the new entry still has its login, with the digest its
  // password matched (a SOCKS4 user id has no password: the name alone).
  Digest33 old_digest{}, new_digest{};
  old_digest.fill(1);
  new_digest.fill(2);
  Digest33 spare_differs = old_digest;
  spare_differs[32] = 9;  // the decoder's spare byte is no part of a digest
  auto listed = base_entry();
  listed->auth = 2;
  listed->logins = {Credential{"alice", old_digest}, Credential{"bob", new_digest}};
  struct LoginCase {
    const char* what;
    std::list<Credential> logins;  // the new entry's
    bool logged_in;
    std::optional<Digest33> digest;  // what the client's password matched
    int result;
  } logins[] = {
      {"login kept", listed->logins, true, old_digest, 0},
      {"same digest, spare byte aside", {Credential{"alice", spare_differs}}, true, old_digest, 0},
      {"login removed", {Credential{"bob", new_digest}}, true, old_digest, 1},
      {"password changed", {Credential{"alice", new_digest}}, true, old_digest, 1},
      {"digest removed", {Credential{"alice", std::nullopt}}, true, old_digest, 1},
      {"name now in another case", {Credential{"Alice", old_digest}}, true, old_digest, 1},
      {"SOCKS4 user id still listed", {Credential{"alice", new_digest}}, true, std::nullopt, 0},
      {"SOCKS4 user id removed", {}, true, std::nullopt, 1},
      // Its login is checked against the new entry when it comes.
      {"still in its login exchange", {}, false, std::nullopt, 0},
  };
  for (const LoginCase& l : logins) {
    ClientRecord client;
    with_state(client, [&](ClientState& s) {
      s.kind = kKindSocks5;
      s.auth_method = 2;
      s.command = kCmdNone;
      s.user_name = "alice";
      s.logged_in = l.logged_in;
      s.login_digest = l.digest;
    });
    client.set_user_entry(listed);
    UserEntry fresh = *listed;
    fresh.logins = l.logins;
    EXPECT_EQ(changed(fresh, client), l.result) << l.what;
  }

  // A direct association for 0.0.0.0:0 whose entry now has a next server
  // would be made through it today: it is cut, and one made through it
  // stays.
  ClientRecord udp;
  with_state(udp, [](ClientState& s) {
    s.kind = kKindSocks5;
    s.command = kCmdUdpAssociate;
  });
  udp.set_user_entry(base_entry());
  UserEntry chained = *base_entry();
  chained.defrule = RuleAction::kDeny;
  chained.nextsocks = &upstream;
  EXPECT_EQ(changed(chained, udp), 1);
  udp.set_next_server(std::shared_ptr<const SocksServer>(&twin, [](const SocksServer*) {}));
  EXPECT_EQ(changed(chained, udp), 0);
}

}  // namespace
}  // namespace tarvex
