// Host patterns, address lists, user selection and request checks.
#include "daemon/access/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/access/host_match.h"
#include "daemon/log/log.h"
#include "daemon/platform/locks.h"
#include "daemon/session/client_record.h"
#include "daemon/wire/wire_types.h"
#include "tests/unit/temp_dir.h"

namespace tarvex {
namespace {

uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// Takes the port in host order and stores it in network order, as sockaddr_in requires; the other
// fields start at zero.
sockaddr_in sa(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip(dotted);
  a.sin_port = htons(port);
  return a;
}

AddressRange range(const char* from, const char* to) { return AddressRange{ip(from), ip(to)}; }

// The request's command, written as the client thread writes it.
void set_command(ClientRecord& client, uint8_t command) {
  platform::MutexLock lock(client.state_mutex);
  client.state.command = command;
}

// Collects the main log in a file of its own for each test.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    path_ = tmp_.file("main.log");
    log_set_main_file(path_);
    log_set_threshold(10);
  }
  void TearDown() override { log_set_main_file(""); }
  std::string log() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Moves on one character after each hit, so overlapping hits count too: "aa" is found twice in
  // "aaa". The log grows through a test, so callers either expect a total or compare with an
  // earlier count.
  int count(const std::string& text) const {
    std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  TempDir tmp_;
  std::string path_;
};

TEST(MatchHostPattern, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    int result;
  } cases[] = {
      {"proxy", "Proxy.example.net", 0},
      {"proxy", "proxy", 0},
      {"proxy", "prox", 1},
      {"proxy", "aproxy", 1},
      {"*.example.net", "a.example.net", 0},
      {"*.example.net", "a.example.network", 0},
      {"*.example.net", "example.net", 1},
      {"*.EXAMPLE.net", "host.Example.NET", 0},
      {"a?c*", "abcd", 0},
      {"a?c*", "ac", 1},
      {"a?c", "axc", 0},
      {"a?c", "ab", 1},
      {"*", "anything.at.all", 0},
      {"*", "", 0},
      {"**", "x", 0},
      {"?", "", 1},
      {"??", "ab", 0},
      {"*??", "a", 1},
      {"*??", "ab", 0},
      {"*?b", "ab", 0},
      {"*?b", "b", 1},
      {"a*b*c", "axxbyyc", 0},
      {"a*b*c", "axxcyyb", 1},
      {"a*c", "abcbc", 0},
      {"host.lan", "host", 1},
      {"*mid*", "a.mid.b", 0},
      {"*mid*", "a.mi.d", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_host_pattern(c.pattern, c.name), c.result)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

TEST(MatchAddressLists, RangesAreInclusiveAndNumeric) {
  std::list<AddressRange> ranges = {range("10.0.0.0", "10.255.255.255"),
                                    range("192.168.1.5", "192.168.1.5")};
  struct Case {
    const char* addr;
    int result;
  } cases[] = {
      {"10.0.0.0", 0},      {"10.255.255.255", 0}, {"10.1.2.3", 0},    {"11.0.0.0", 1},
      {"9.255.255.255", 1}, {"192.168.1.5", 0},    {"192.168.1.4", 1}, {"192.168.1.6", 1},
      {"0.0.0.10", 1},      {"255.255.255.10", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_address_lists(platform::Endpoint::ipv4(ip(c.addr), 0), ranges, {}), c.result)
        << c.addr;
  }
  EXPECT_EQ(match_address_lists(platform::Endpoint::ipv4(ip("10.1.1.1"), 0), {}, {}), 1);
}

TEST_F(LogCapture, PatternsUseConfirmedReverseNames) {
  // 127.0.0.1 is localhost both ways on every system the tests run on.
  EXPECT_EQ(match_address_lists(platform::Endpoint::ipv4(ip("127.0.0.1"), 0), {},
                                {HostPattern{"LOCAL*"}}),
            0);
  EXPECT_EQ(count("Comparing 'LOCAL*' 'localhost'"), 1);
  EXPECT_EQ(match_address_lists(platform::Endpoint::ipv4(ip("127.0.0.1"), 0), {},
                                {HostPattern{"*.example.net"}}),
            1);
  // A range that matches needs no look-up at all.
  EXPECT_EQ(match_address_lists(platform::Endpoint::ipv4(ip("127.0.0.1"), 0),
                                {range("127.0.0.1", "127.0.0.1")}, {HostPattern{"nomatch"}}),
            0);
  EXPECT_EQ(count("Comparing 'nomatch'"), 0);
}

TEST_F(LogCapture, AddressWithoutReverseEntry) {
  // TEST-NET-1 has no reverse entry here (and never a forward-confirmed one).
  EXPECT_EQ(
      match_address_lists(platform::Endpoint::ipv4(ip("192.0.2.77"), 0), {}, {HostPattern{"*"}}),
      1);
}

TEST(SelectUserEntry, FirstEntryWithRangesThatMatch) {
  // List elements stay where they are, so the references taken below can be compared with the
  // pointer that select_user_entry returns.
  std::list<UserEntry> users(4);
  auto it = users.begin();
  UserEntry& names_only = *it++;
  names_only.ip_names = {HostPattern{"*"}};  // never chosen: no range
  UserEntry& other = *it++;
  other.ip_ranges = {range("10.0.0.0", "10.0.0.255")};
  UserEntry& first = *it++;
  first.ip_ranges = {range("127.0.0.0", "127.255.255.255")};
  UserEntry& second = *it++;
  second.ip_ranges = {range("127.0.0.1", "127.0.0.1")};
  ClientRecord client;
  client.client_addr = sa("127.0.0.1", 4000);
  EXPECT_EQ(select_user_entry(client, users), &first);
  client.client_addr = sa("10.0.0.9", 4000);
  EXPECT_EQ(select_user_entry(client, users), &other);
  client.client_addr = sa("172.16.0.1", 4000);
  EXPECT_EQ(select_user_entry(client, users), nullptr);

  // One range and one pattern: either one selects the entry.
  std::list<UserEntry> mixed(1);
  mixed.front().ip_ranges = {range("10.9.9.9", "10.9.9.9")};
  mixed.front().ip_names = {HostPattern{"localhost"}};
  client.client_addr = sa("127.0.0.1", 4000);
  EXPECT_EQ(select_user_entry(client, mixed), &mixed.front());
}

RuleEntry rule(const char* name, bool deny, uint8_t protocols, const char* from, const char* to,
               uint16_t pfrom, uint16_t pto, const SocksServer* through = nullptr) {
  // Addresses are stored in network order but ports in host order. The rule keeps only a pointer
  // to the through server, so that server must outlive it.
  RuleEntry r;
  r.name = name;
  r.deny = deny;
  r.protocols = protocols;
  r.dest_from = ip(from);
  r.dest_to = ip(to);
  r.port_from = pfrom;
  r.port_to = pto;
  r.through = through;
  return r;
}

TEST_F(LogCapture, CheckRequestRuleOrderAndPorts) {
  SocksServer relay;
  relay.name = "relay";
  UserEntry user;
  user.rules = {rule("web", false, kProtoTcp, "10.0.0.0", "10.255.255.255", 80, 80),
                rule("udpok", false, kProtoUdp, "10.0.0.0", "10.255.255.255", 53, 53, &relay),
                rule("nothing", true, kProtoBoth, "0.0.0.0", "255.255.255.255", 0, 65535)};
  struct Case {
    uint8_t command;
    const char* dest;
    uint16_t port;
    int result;
    const SocksServer* next;
    const char* message;
  } cases[] = {
      {kCmdConnect, "10.1.2.3", 80, 0, nullptr, "Request accepted by rule web\n"},
      {kCmdConnect, "10.1.2.3", 81, 1, nullptr, "Request rejected by rule nothing\n"},
      {kCmdConnect, "11.1.2.3", 80, 1, nullptr, "Request rejected by rule nothing\n"},
      // Ports are not tested for BIND and UDP.
      {kCmdBind, "10.1.2.3", 9999, 0, nullptr, "Request accepted by rule web\n"},
      {kCmdUdpAssociate, "10.1.2.3", 9999, 0, &relay, "Request accepted by rule udpok\n"},
      // The any-address shortcut holds for everything but CONNECT.
      {kCmdUdpAssociate, "0.0.0.0", 0, 0, nullptr, nullptr},
      {kCmdBind, "0.0.0.0", 0, 0, nullptr, nullptr},
      {kCmdConnect, "0.0.0.0", 0, 1, nullptr, "Request rejected by rule nothing\n"},
  };
  for (const Case& c : cases) {
    ClientRecord client;
    set_command(client, c.command);
    const SocksServer* next = nullptr;
    int before = c.message ? count(c.message) : 0;
    int rules_before = count("Checking rule");
    EXPECT_EQ(check_request(client, user, sa(c.dest, c.port), &next), c.result)
        << int(c.command) << " " << c.dest << ":" << c.port;
    EXPECT_EQ(next, c.next) << c.dest << ":" << c.port;
    if (c.message) {
      EXPECT_EQ(count(c.message), before + 1) << c.message;
    } else {
      EXPECT_EQ(count("Checking rule"), rules_before) << "shortcut logs nothing";
    }
  }
  EXPECT_NE(log().find("Addr: 167838211:80:1 From: 167772160:80 To: 184549375:80\n"),
            std::string::npos);
  EXPECT_NE(log().find("Checking rule web, type 1\n"), std::string::npos);
}

TEST_F(LogCapture, CheckRequestDefaultRule) {
  SocksServer upstream;
  SocksServer ruled;
  UserEntry deny_all;  // no rules, default deny
  UserEntry allow;
  allow.defrule = RuleAction::kAllow;
  allow.nextsocks = &upstream;
  allow.rules = {rule("direct", false, kProtoTcp, "10.0.0.1", "10.0.0.1", 0, 65535),
                 rule("chained", false, kProtoTcp, "10.0.0.2", "10.0.0.2", 0, 65535, &ruled)};
  ClientRecord client;
  set_command(client, kCmdConnect);
  const SocksServer* next = nullptr;
  EXPECT_EQ(check_request(client, deny_all, sa("1.2.3.4", 80), &next), 1);
  EXPECT_EQ(count("Request rejected by default\n"), 1);

  struct Case {
    const char* dest;
    const SocksServer* next;
  } cases[] = {{"10.0.0.1", nullptr}, {"10.0.0.2", &ruled}, {"10.0.0.3", &upstream}};
  for (const Case& c : cases) {
    next = nullptr;
    EXPECT_EQ(check_request(client, allow, sa(c.dest, 80), &next), 0) << c.dest;
    EXPECT_EQ(next, c.next) << c.dest;
  }
  EXPECT_EQ(count("Request accepted by default\n"), 1);
  // Without a place nothing is chosen, and the answer is the same.
  EXPECT_EQ(check_request(client, allow, sa("10.0.0.3", 80), nullptr), 0);

  // BIND and UDP ASSOCIATE for 0.0.0.0:0 are still granted at once, but go
  // through the entry's nextsocks: a chained user is never made direct.
  for (uint8_t command : {kCmdBind, kCmdUdpAssociate}) {
    set_command(client, command);
    next = nullptr;
    int rules_before = count("Checking rule");
    EXPECT_EQ(check_request(client, allow, sa("0.0.0.0", 0), &next), 0);
    EXPECT_EQ(next, &upstream) << int(command);
    EXPECT_EQ(count("Checking rule"), rules_before);
    next = nullptr;
    EXPECT_EQ(check_request(client, deny_all, sa("0.0.0.0", 0), &next), 0);
    EXPECT_EQ(next, nullptr) << "no nextsocks: direct";
  }
}

TEST_F(LogCapture, DatagramsAndPeersLearnTheNextServerTheirRuleNames) {
  SocksServer upstream;
  SocksServer ruled;
  UserEntry user;
  user.defrule = RuleAction::kAllow;
  user.nextsocks = &upstream;
  user.rules = {rule("direct", false, kProtoBoth, "10.0.0.1", "10.0.0.1", 80, 80),
                rule("chained", false, kProtoBoth, "10.0.0.2", "10.0.0.2", 80, 80, &ruled),
                rule("no", true, kProtoBoth, "10.0.0.4", "10.0.0.4", 0, 65535)};
  struct Case {
    uint8_t command;
    const char* dest;
    int result;
    const SocksServer* named;
  } cases[] = {
      // Ports are not tested: a datagram to any port of 10.0.0.2 is the rule's.
      {kCmdUdpAssociate, "10.0.0.1", 0, nullptr},
      {kCmdUdpAssociate, "10.0.0.2", 0, &ruled},
      {kCmdUdpAssociate, "10.0.0.3", 0, &upstream},
      {kCmdUdpAssociate, "10.0.0.4", 1, nullptr},
      {kCmdBind, "10.0.0.2", 0, &ruled},
  };
  for (const Case& c : cases) {
    ClientRecord client;
    set_command(client, c.command);
    const SocksServer* named = nullptr;
    EXPECT_EQ(check_request_named(client, user, sa(c.dest, 5353), &named), c.result) << c.dest;
    EXPECT_EQ(named, c.named) << int(c.command) << " " << c.dest;
  }
  // Nothing is granted at once here: 0.0.0.0:0 is one more destination.
  ClientRecord client;
  set_command(client, kCmdBind);
  int rules_before = count("Checking rule");
  const SocksServer* named = nullptr;
  EXPECT_EQ(check_request_named(client, user, sa("0.0.0.0", 0), &named), 0);
  EXPECT_EQ(named, &upstream);
  EXPECT_EQ(count("Checking rule"), rules_before + 3);
}

struct ExtCall {
  uint32_t client_ip, dest_ip, port;
  int32_t protocol;
  bool had_place;
  int32_t answer;
};
// The external function is a plain function pointer and cannot carry state, so the test passes the
// answer in, and reads the arguments back, through this global.
ExtCall g_ext;

// Records its arguments and returns the answer set beforehand. It tests next for null but never
// writes through it.
extern "C" int32_t fake_extrules(uint32_t client_ip, uint32_t dest_ip, uint32_t port,
                                 int32_t protocol, const void** next) {
  g_ext.client_ip = client_ip;
  g_ext.dest_ip = dest_ip;
  g_ext.port = port;
  g_ext.protocol = protocol;
  g_ext.had_place = next != nullptr;
  return g_ext.answer;
}

TEST_F(LogCapture, ExternalRulesDecideAlone) {
  UserEntry user;
  user.defrule = RuleAction::kDeny;
  user.rules = {rule("nothing", true, kProtoBoth, "0.0.0.0", "255.255.255.255", 0, 65535)};
  user.extrules = ExtFn<tarvex_extrules_fn>(fake_extrules);
  ClientRecord client;
  client.client_addr = sa("127.0.0.5", 1000);
  set_command(client, kCmdConnect);
  const SocksServer* next = nullptr;

  g_ext = {};
  g_ext.answer = 0;
  EXPECT_EQ(check_request(client, user, sa("10.0.0.1", 443), &next), 0);
  EXPECT_EQ(g_ext.client_ip, ip("127.0.0.5"));
  EXPECT_EQ(g_ext.dest_ip, ip("10.0.0.1"));
  EXPECT_EQ(g_ext.port, htons(443));
  EXPECT_EQ(g_ext.protocol, 1);
  EXPECT_TRUE(g_ext.had_place);
  EXPECT_EQ(count("Request accepted by external rule\n"), 1);

  // A datagram check has no place: port 0, udp.
  set_command(client, kCmdUdpAssociate);
  g_ext.answer = 7;
  EXPECT_EQ(check_request(client, user, sa("10.0.0.1", 53), nullptr), 7);
  EXPECT_EQ(g_ext.port, 0u);
  EXPECT_EQ(g_ext.protocol, 2);
  EXPECT_FALSE(g_ext.had_place);
  EXPECT_EQ(count("Request rejected by external rule\n"), 1);
  // Asking which next server a datagram's rule names changes nothing of
  // that call, and the function names none.
  g_ext.answer = 0;
  const SocksServer* named = nullptr;
  EXPECT_EQ(check_request_named(client, user, sa("10.0.0.1", 53), &named), 0);
  EXPECT_EQ(g_ext.port, 0u);
  EXPECT_FALSE(g_ext.had_place);
  EXPECT_EQ(named, nullptr);
  EXPECT_EQ(count("Checking rule"), 0);
  EXPECT_EQ(count("by default"), 0);
}

}  // namespace
}  // namespace tarvex
