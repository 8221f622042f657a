// Destination choice of the port mappers: which group a client gets and the
// order in which a group's hosts are tried.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "daemon/mapper/dest_choice.h"
#include "tests/unit/config_fixture.h"

namespace tarvex {
namespace {

// Ranges only: the tables below never need a name lookup.
int ranges_only(const platform::Endpoint& addr, const std::list<AddressRange>& ranges,
                const std::list<HostPattern>&) {
  // Both sides go to host byte order first, so <= compares the addresses as numbers; in network
  // order a little-endian machine would weigh the last octet most. Both ends of a range count as
  // inside it.
  uint32_t a = ntohl(addr.ipv4_net());
  for (const AddressRange& r : ranges)
    if (a >= ntohl(r.from) && a <= ntohl(r.to)) return 0;
  // 0 admits the client and 1 refuses it. A group with an empty range list gets 1 as well.
  return 1;
}

// The result is in network byte order, which is what Endpoint::ipv4 takes; ranges_only turns it
// back.
uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// A null group reads as "none", so a table row can expect that no group was chosen. The group must
// hold at least one host, because front() has no meaning on an empty list.
std::string first_host(const DestGroup* g) {
  return g ? g->dests.front().host : std::string("none");
}

class MapperDestTest : public testing::ConfigTest {
 protected:
  // The reference points into parsed_, which the next call replaces, so it must not be used after
  // another mapper() call. The text has to define at least one mapper.
  const MapperEntry& mapper(const std::string& text) {
    parsed_ = read(text);
    EXPECT_TRUE(parsed_) << log();
    return parsed_->mappers.front();
  }
  std::unique_ptr<ParsedConfig> parsed_;
};

TEST_F(MapperDestTest, GroupForEachKindOfClient) {
  const MapperEntry& m = mapper(
      "[Logins]\nalice alice\nbob bob\n"
      "[TcpMap]\nbind 8080\nip *\n"
      "dest ips a:1 onlogin alice onips 10.0.0.0/8\n"
      "dest ips b:1 onlogin bob\n"
      "dest ips c:1 onips 10.0.0.0/8\n"
      "dest ips d:1\n");
  struct Row {
    const char* name;
    uint8_t method;
    // Null and an empty string are different here: null reaches choose_dest_group as a null
    // pointer.
    const char* user;  // null: no user name
    const char* addr;
    const char* group;
  };
  const Row rows[] = {
      {"login group admitting the address", 2, "alice", "10.1.2.3", "a"},
      {"login group refusing the address falls back", 2, "alice", "192.168.1.1", "d"},
      {"login group without onips", 2, "bob", "192.168.1.1", "b"},
      {"user names compared exactly", 2, "Alice", "10.1.2.3", "c"},
      {"a login no group names", 2, "carol", "10.1.2.3", "c"},
      {"method 2 without a user name", 2, nullptr, "10.1.2.3", "none"},
      {"other methods ignore logins", 0, "alice", "10.1.2.3", "c"},
      {"module method ignores logins", 130, "bob", "192.168.1.1", "d"},
  };
  for (const Row& r : rows) {
    std::string user = r.user ? r.user : "";
    const DestGroup* g = choose_dest_group(m, r.method, r.user ? &user : nullptr,
                                           platform::Endpoint::ipv4(ip(r.addr), 0), ranges_only);
    EXPECT_EQ(first_host(g), r.group) << r.name;
  }
}

TEST_F(MapperDestTest, NoGroupAdmitsTheClient) {
  const MapperEntry& m = mapper("[TcpMap]\nbind 8080\ndest ips c:1 onips 10.0.0.0/8\n");
  EXPECT_EQ(
      choose_dest_group(m, 0, nullptr, platform::Endpoint::ipv4(ip("192.168.1.1"), 0), ranges_only),
      nullptr);
  // This second parse ends the life of m above; the mapper it returns has no groups at all.
  const MapperEntry& none = mapper("[TcpMap]\nbind 8080\n");
  EXPECT_EQ(
      choose_dest_group(none, 0, nullptr, platform::Endpoint::ipv4(ip("10.1.1.1"), 0), ranges_only),
      nullptr);
}

// The same method 2 without a user name gets no group from the TCP table above, yet here the only
// group is chosen.
TEST_F(MapperDestTest, UdpMapperIgnoresTheMethod) {
  const MapperEntry& m = mapper("[UdpMap]\nbind 53\ndest ips u:53\n");
  EXPECT_EQ(first_host(choose_dest_group(m, 2, nullptr, platform::Endpoint::ipv4(ip("10.1.1.1"), 0),
                                         ranges_only)),
            "u");
}

std::string order(const DestGroup& g) {
  std::string s;
  for (const DestHost* h : dest_try_order(g)) s += h->host;
  return s;
}

// Returns the address of the group's own element, not of a copy, since the cursor has to point
// into g.dests. Null if no host has that name.
const DestHost* host(const DestGroup& g, const std::string& name) {
  for (const DestHost& h : g.dests)
    if (h.host == name) return &h;
  return nullptr;
}

TEST_F(MapperDestTest, RingOrderForEachRoundMode) {
  struct Row {
    const char* mode;    // the roundfrom clause, or ""
    const char* cursor;  // host connected last, or null
    const char* order;
  };
  // With B connected last, "last" starts at B again and gives BCA, while "next" starts one further
  // on, at C, and gives CAB. Without a cursor both start at A.
  const Row rows[] = {
      {"", nullptr, "ABC"},
      {"", "B", "ABC"},  // without roundfrom every client starts at the first
      {"roundfrom last", nullptr, "ABC"},
      {"roundfrom last", "B", "BCA"},
      {"roundfrom last", "C", "CAB"},
      {"roundfrom next", nullptr, "ABC"},
      {"roundfrom next", "A", "BCA"},
      {"roundfrom next", "B", "CAB"},
      {"roundfrom next", "C", "ABC"},  // after the last comes the first
  };
  for (const Row& r : rows) {
    // Each row parses its own mapper, so a cursor set for one row cannot leak into the next.
    const MapperEntry& m =
        mapper(std::string("[TcpMap]\nbind 8080\ndest ips A:1 B:1 C:1 ") + r.mode + "\n");
    const DestGroup& g = m.dest_groups.front();
    // The group is const here; the assignment compiles because the cursor is mutable, so it can
    // move while the configuration stays read-only.
    if (r.cursor) g.cursor = host(g, r.cursor);
    EXPECT_EQ(order(g), r.order) << r.mode << " after " << (r.cursor ? r.cursor : "none");
  }
}

TEST_F(MapperDestTest, OneHostAndNoHost) {
  const MapperEntry& m =
      mapper("[TcpMap]\nbind 8080\ndest ips A:1 roundfrom next\ndest onips 10.0.0.0/8\n");
  // With a single host, the one after the last is that host itself. The second group has no hosts
  // and must give an empty order.
  const DestGroup& one = m.dest_groups.front();
  one.cursor = &one.dests.front();
  EXPECT_EQ(order(one), "A");
  EXPECT_EQ(order(m.dest_groups.back()), "");
}

// The pointer must be that of an element of the mapper's dest_groups; a group object living
// elsewhere and null are both refused.
TEST_F(MapperDestTest, ExtensionChoiceMustBeAGroupOfTheMapper) {
  const MapperEntry& m = mapper("[TcpMap]\nbind 8080\ndest ips A:1\ndest ips B:1\n");
  EXPECT_TRUE(group_of(m, &m.dest_groups.back()));
  DestGroup stranger;
  EXPECT_FALSE(group_of(m, &stranger));
  EXPECT_FALSE(group_of(m, nullptr));
}

}  // namespace
}  // namespace tarvex
