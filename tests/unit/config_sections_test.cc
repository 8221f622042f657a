// Every section's keys and line forms: one row per accepted or rejected form,
// with the message a rejection logs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>

#include "common/sha256.h"
#include "config_fixture.h"
#include "daemon/config/mapper_compare.h"

namespace tarvex::testing {
namespace {

// Gives an address in network byte order, as inet_addr does, so results compare directly with
// ipv4_net() and with the from and to ends of address ranges. Text that is no address gives
// INADDR_NONE, all ones, the same value as 255.255.255.255. A mistyped expected address therefore
// shows up as a mismatch, not as an error of its own.
uint32_t ip(const char* text) { return inet_addr(text); }

// Reaches the i-th element by walking from the head, since std::list has no index operator. An
// index past the end records a failure and then falls back to the last element: index 5 in a list
// of three fails the test and returns element 2, so the caller's remaining checks still have
// something to read.
template <class T>
const T& at(const std::list<T>& list, size_t i) {
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and this
  // function must return a reference.
  EXPECT_LT(i, list.size());
  return *std::next(list.begin(), static_cast<long>(std::min(i, list.size() - 1)));
}

// Sections are appended to users, so the back is the last [User] section of the text. Rows with a
// single section could use either end.
const UserEntry& user(const ParsedConfig& p) { return p.users.back(); }
// Mappers are stored the other way round from users, with the latest section at the head. The rows
// that use this helper define one mapper, so front is that mapper.
const MapperEntry& mapper(const ParsedConfig& p) { return p.mappers.front(); }
const DestGroup& group(const ParsedConfig& p, size_t i = 0) { return at(mapper(p).dest_groups, i); }

// Base 64 text of a SHA-256 digest: 32 bytes become 44 characters, the last one padding. The
// controlpass row checks it against a freshly computed digest, so a change here needs the same
// change there. It has to stay above the tables, which join it into their texts while globals are
// initialised in order of definition.
const std::string kSecretDigest = "K7rIL0yjg+FK4fKpouKWlk8m3f9xPm91vo/av/Xudys=";

// A row holds a name, the configuration text, whether the text is accepted, a piece of log text or
// nullptr, and a check of the parsed result or nullptr. Rejected rows carry no check because a
// rejected text yields no ParsedConfig. A message is not tied to rejection: the accepted priority
// row names one too.
const Case kGlobal[] = {
    {"bind 0 turns the listener off", "bind 0\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.bind_port, 0); }},
    {"bind with an address", "bind 127.0.0.1:1081\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The address is compared in network order, but bind_port is a plain number in host order
       // and needs no ntohs, unlike the port inside a server's or mapper's address object.
       EXPECT_EQ(p.global.bind_address.ipv4_net(), ip("127.0.0.1"));
       EXPECT_EQ(p.global.bind_port, 1081);
     }},
    {"bind with a bad address", "bind 127.0.0.x:1081\n", false, nullptr, nullptr},
    {"bind beyond 65535", "bind 65536\n", false, nullptr, nullptr},
    {"bind without a value", "bind\n", false, nullptr, nullptr},
    {"bind with two values", "bind 1081 1082\n", false, nullptr, nullptr},
    {"controlbind", "controlbind 10.0.0.1:9000\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The control listener fills an address and port of its own, apart from bind's. Its port
       // must not be 0, while bind takes 0 as a way to switch its listener off.
       EXPECT_EQ(p.global.control_address.ipv4_net(), ip("10.0.0.1"));
       EXPECT_EQ(p.global.control_port, 9000);
     }},
    {"controlbind port 0", "controlbind 0\n", false, nullptr, nullptr},
    {"keys ignore case", "LogLevel 4\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.loglevel, 4); }},
    {"loglevel 0", "loglevel 0\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.loglevel, 0); }},
    {"loglevel 00", "loglevel 00\n", false, nullptr, nullptr},
    {"loglevel 7abc reads 7", "loglevel 7abc\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.loglevel, 7); }},
    {"loglevel negative", "loglevel -1\n", false, nullptr, nullptr},
    {"maxusers -1", "maxusers -1\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.maxusers, -1); }},
    {"maxusers 0", "maxusers 0\n", false, nullptr, nullptr},
    {"maxusers -2", "maxusers -2\n", false, nullptr, nullptr},
    {"keepmappers on", "keepmappers ON\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_TRUE(p.global.keepmappers); }},
    {"keepmappers off", "keepmappers on\nkeepmappers off\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_FALSE(p.global.keepmappers); }},
    {"keepmappers yes", "keepmappers yes\n", false, nullptr, nullptr},
    {"initordinal 3", "initordinal 3\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.initordinal, 3); }},
    {"initordinal 0", "initordinal 0\n", false, nullptr, nullptr},
    {"rereadfailure exit by default", "bind 1080\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.rereadfailure, RereadFailure::kExit); }},
    {"rereadfailure keep, any case", "rereadfailure Keep\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.rereadfailure, RereadFailure::kKeep); }},
    {"rereadfailure exit after keep", "rereadfailure keep\nrereadfailure exit\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.rereadfailure, RereadFailure::kExit); }},
    {"rereadfailure of another word", "rereadfailure stay\n", false, nullptr, nullptr},
    {"timeout 45 is kept in milliseconds", "timeout 45\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.timeout, 45000); }},
    {"timeout 0", "timeout 0\n", false, nullptr, nullptr},
    {"fintimeout, keepalive and parkidle by default", "bind 1081\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The bind line has nothing to do with these keys, so the values are what a file that
       // leaves them out gets. The 0 of keepalive and parkidle cannot be written in a file, as
       // both keys reject 0; it therefore marks a key that was not given. fintimeout is in
       // milliseconds, so its default is one minute.
       EXPECT_EQ(p.global.fintimeout, 60000);
       EXPECT_EQ(p.global.keepalive, 0);
       EXPECT_EQ(p.global.parkidle, 0);
     }},
    {"parkidle 2 is kept in milliseconds", "parkidle 2\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.parkidle, 2000); }},
    {"parkidle 0", "parkidle 0\n", false, nullptr, nullptr},
    {"fintimeout 5 is kept in milliseconds", "fintimeout 5\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.fintimeout, 5000); }},
    {"fintimeout 0", "fintimeout 0\n", false, nullptr, nullptr},
    {"keepalive at its limits", "keepalive 1\nkeepalive 32767\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.keepalive, 32767); }},
    {"keepalive 0", "keepalive 0\n", false, nullptr, nullptr},
    {"keepalive beyond the system's limit", "keepalive 32768\n", false, nullptr, nullptr},
    {"priority 2,0", "priority 2,0\n", true, "Setting priority to 2,0\n", nullptr},
    {"priority without comma", "priority 2\n", false, nullptr, nullptr},
    {"priority class 5", "priority 5,0\n", false, nullptr, nullptr},
    {"priority delta 32", "priority 2,32\n", false, nullptr, nullptr},
    {"paths", "pidfile a.pid\nlogfile a/b.log\nuserlog u.log\n", true, nullptr,
     [](const ParsedConfig& p) {
       // Paths are stored as written. The relative "a/b.log" stays relative and is not joined to a
       // directory while reading.
       EXPECT_EQ(p.global.pidfile, "a.pid");
       EXPECT_EQ(p.global.logfile, "a/b.log");
       EXPECT_EQ(p.global.userlog, "u.log");
     }},
    {"second pidfile", "pidfile a\npidfile b\n", false, "Multiple pid files defined\n", nullptr},
    {"second logfile", "logfile a\nlogfile b\n", false, "Multiple log files defined\n", nullptr},
    {"second userlog", "userlog a\nuserlog b\n", false, "Multiple user log files defined\n",
     nullptr},
    {"second controllogin", "controllogin a\ncontrollogin b\n", false,
     "Multiple control logins defined\n", nullptr},
    {"controlpass decodes into the digest", "controllogin admin\ncontrolpass " + kSecretDigest,
     true, nullptr,
     [](const ParsedConfig& p) {
       // The digest is optional, so its presence is asserted before the lines below dereference
       // it. The row's text ends without a line feed, which also shows that a last line without
       // one is still read.
       ASSERT_TRUE(p.global.control_digest);
       const Sha256Digest want = sha256(std::string_view("secret"));
       EXPECT_TRUE(std::equal(want.begin(), want.end(), p.global.control_digest->begin()));
       EXPECT_EQ(p.global.controllogin, "admin");
     }},
    {"second controlpass", "controlpass " + kSecretDigest + "\ncontrolpass " + kSecretDigest, false,
     "Multiple control passwords defined\n", nullptr},
    {"controlpass that does not decode", "controlpass ab!d\n", false,
     "Failed to decode base 64 string ab!d\n", nullptr},
    {"controlpass longer than the buffer", "controlpass " + kSecretDigest + "AAAA\n", false,
     "Failed to decode base 64 string ", nullptr},
    {"controlips ranges and patterns",
     "controlips 10.0.0.0/8 192.168.1.1-192.168.1.20 * host-1.example gw*\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The five values split by form. The prefix, the dashed pair of addresses and "*" become
       // three ranges, so "*" is an address range and not a name pattern. "host-1.example"
       // contains a dash but is no pair of addresses, so it goes to the names along with "gw*".
       EXPECT_EQ(p.global.control_ranges.size(), 3u);
       ASSERT_EQ(p.global.control_names.size(), 2u);
       // Patterns are put at the head, so the last one on the line, "gw*", comes first.
       EXPECT_EQ(p.global.control_names.front().pattern, "gw*");
       EXPECT_EQ(p.global.control_names.back().pattern, "host-1.example");
     }},
    {"controlips lines add up", "controlips 10.0.0.1\ncontrolips 10.0.0.2\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.global.control_ranges.size(), 2u); }},
    {"controlips with a port", "controlips 10.0.0.1:80\n", false, nullptr, nullptr},
    // A balancer is named by address only: a reverse name must not vouch
    // for the header it sends.
    {"proxyips addresses and prefixes, lines adding up",
     "proxyips 10.0.0.5 10.0.1.7/24\nproxyips 127.0.0.1/32\ncontrolproxyips 10.0.0.6\n", true,
     nullptr,
     [](const ParsedConfig& p) {
       ASSERT_EQ(p.global.proxy_ranges.size(), 3u);
       EXPECT_EQ(at(p.global.proxy_ranges, 0).from, ip("10.0.0.5"));
       EXPECT_EQ(at(p.global.proxy_ranges, 0).to, ip("10.0.0.5"));
       EXPECT_EQ(at(p.global.proxy_ranges, 1).from, ip("10.0.1.0"));
       EXPECT_EQ(at(p.global.proxy_ranges, 1).to, ip("10.0.1.255"));
       ASSERT_EQ(p.global.controlproxy_ranges.size(), 1u);
       EXPECT_EQ(p.global.controlproxy_ranges.front().from, ip("10.0.0.6"));
     }},
    {"proxyips without a value", "proxyips\n", false, nullptr, nullptr},
    {"proxyips with a host pattern", "proxyips 10.0.0.5 balancer.example\n", false, nullptr,
     nullptr},
    {"proxyips with every address", "proxyips *\n", false, nullptr, nullptr},
    {"proxyips with a range", "proxyips 10.0.0.1-10.0.0.9\n", false, nullptr, nullptr},
    {"proxyips with a mask", "proxyips 10.0.0.0/255.0.0.0\n", false, nullptr, nullptr},
    {"proxyips with prefix 33", "proxyips 10.0.0.0/33\n", false, nullptr, nullptr},
    {"proxyips with a prefix not in digits", "proxyips 10.0.0.0/8x\n", false, nullptr, nullptr},
    {"controlproxyips with a port", "controlproxyips 10.0.0.6:80\n", false, nullptr, nullptr},
    // Without the module no key is loaded, but a file that would be refused
    // once the module is there is refused now.
    {"rsakey without the rsa module still names a file", "rsakey /nonexistent/key\n", false,
     "Cant open file '/nonexistent/key'\n", nullptr},
    {"unknown key", "bogus 1\n", false, nullptr, nullptr},
};

// A server line is a name, a kind, an address with an optional port, a comma-separated list of
// methods, and optionally a login and password. Four and six tokens are accepted, three and seven
// refused. The method list holds at most ten numbers, and an empty entry, 255 or a zero written
// "00" rejects the line.
const Case kSocks[] = {
    {"socks5 server with login", "[Socks]\nup socks5 10.0.0.1:1081 0,2 me pw\n", true, nullptr,
     [](const ParsedConfig& p) {
       ASSERT_EQ(p.servers.size(), 1u);
       const SocksServer& s = p.servers.front();
       EXPECT_EQ(s.server_kind, kServerSocks5);
       EXPECT_EQ(s.server_addr.family(), AF_INET);
       EXPECT_EQ(s.server_addr.ipv4_net(), ip("10.0.0.1"));
       // The port is kept in network order inside the address object, hence ntohs. Elsewhere in
       // these tables global ports, rule ports and destination ports compare as plain numbers.
       EXPECT_EQ(ntohs(s.server_addr.port_net()), 1081);
       // Comparing whole vectors checks the length as well as the values, so no unused slots may
       // trail the two methods. method_count has to agree with that length.
       EXPECT_EQ(s.methods, (std::vector<uint8_t>{0, 2}));
       EXPECT_EQ(s.method_count, 2);
       EXPECT_EQ(s.login, "me");
       EXPECT_EQ(s.password, "pw");
     }},
    {"httpproxy without port uses 1080", "[Socks]\nweb HttpProxy 10.0.0.2 2\n", true, nullptr,
     [](const ParsedConfig& p) {
       EXPECT_EQ(p.servers.front().server_kind, kServerHttpProxy);
       EXPECT_EQ(ntohs(p.servers.front().server_addr.port_net()), 1080);
       // A missing login is an empty optional, which stays distinct from a login that was given.
       EXPECT_FALSE(p.servers.front().login);
     }},
    {"a name is looked up once", "[Socks]\nloc socks4 localhost:1090 0\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The stored address is already numeric, so the name was resolved while the file was read.
       // The row relies on the machine running the test to resolve localhost to 127.0.0.1.
       EXPECT_EQ(p.servers.front().server_kind, kServerSocks4);
       EXPECT_EQ(p.servers.front().server_addr.ipv4_net(), ip("127.0.0.1"));
     }},
    {"names keep 10 characters", "[Socks]\nupstream-main socks5 10.0.0.1 0\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.servers.front().name, "upstream-m"); }},
    {"names agreeing in 10 characters are duplicates",
     "[Socks]\nupstream-main socks5 10.0.0.1 0\nupstream-maint socks5 10.0.0.2 0\n", false,
     "Duplicate identifier\n", nullptr},
    {"duplicate names ignore case", "[Socks]\nA socks5 10.0.0.1 0\na socks5 10.0.0.2 0\n", false,
     "Duplicate identifier\n", nullptr},
    {"unknown kind", "[Socks]\nup socks4a 10.0.0.1 0\n", false, nullptr, nullptr},
    {"ten methods", "[Socks]\nup socks5 10.0.0.1 1,2,3,4,5,6,7,8,9,10\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.servers.front().method_count, 10); }},
    {"eleven methods", "[Socks]\nup socks5 10.0.0.1 1,2,3,4,5,6,7,8,9,10,11\n", false, nullptr,
     nullptr},
    {"method 255", "[Socks]\nup socks5 10.0.0.1 255\n", false, nullptr, nullptr},
    {"method 00", "[Socks]\nup socks5 10.0.0.1 00\n", false, nullptr, nullptr},
    {"empty method between commas", "[Socks]\nup socks5 10.0.0.1 0,,2\n", false, nullptr, nullptr},
    {"port 0", "[Socks]\nup socks5 10.0.0.1:0 0\n", false, nullptr, nullptr},
    {"port 65536", "[Socks]\nup socks5 10.0.0.1:65536 0\n", false, nullptr, nullptr},
    {"three tokens", "[Socks]\nup socks5 10.0.0.1\n", false, nullptr, nullptr},
    {"seven tokens", "[Socks]\nup socks5 10.0.0.1 0 a b c\n", false, nullptr, nullptr},
};

// Servers for rows that refer to one: a socks4 server for the UDP refusal, a socks5 server, and
// one whose name is longer than the ten characters stored. The last is kept as "upstream-m". A
// rule's through finds it by a longer name, but nextsocks finds it only by the stored form. Rows
// put this text before the sections that use it, because a reference looks only at servers already
// read.
const std::string kServers =
    "[Socks]\ns4 socks4 10.0.0.4 0\ns5 socks5 10.0.0.5 0\nupstream-main socks5 10.0.0.6 0\n";

// A rule line is a name, allow or deny, a protocol, the word "to", a destination and ports,
// optionally followed by "through" and a server. That makes six or eight tokens; seven are
// refused. Keywords and names ignore case, so "R" duplicates "r". Destinations are numeric, and a
// host name rejects the line.
const Case kRules[] = {
    {"allow rule", "[Rules]\nweb allow tcp to 10.0.0.0/8 80-88\n", true, nullptr,
     [](const ParsedConfig& p) {
       ASSERT_EQ(p.rules.size(), 1u);
       const RuleEntry& r = p.rules.front();
       EXPECT_EQ(r.name, "web");
       EXPECT_FALSE(r.deny);
       EXPECT_EQ(r.protocols, kProtoTcp);
       // The /8 becomes its first and last address, both inclusive and in network order. The ports
       // below are an inclusive pair in host order.
       EXPECT_EQ(r.dest_from, ip("10.0.0.0"));
       EXPECT_EQ(r.dest_to, ip("10.255.255.255"));
       EXPECT_EQ(r.port_from, 80);
       EXPECT_EQ(r.port_to, 88);
       EXPECT_EQ(r.through, nullptr);
     }},
    {"deny rule for both to everything", "[Rules]\nall DENY Both TO * *\n", true, nullptr,
     [](const ParsedConfig& p) {
       const RuleEntry& r = p.rules.front();
       EXPECT_TRUE(r.deny);
       EXPECT_EQ(r.protocols, kProtoBoth);
       // "*" is stored as the full span 0 to 65535, not as a special mark, so code that matches
       // ports can compare against the two ends without a separate case.
       EXPECT_EQ(r.port_from, 0);
       EXPECT_EQ(r.port_to, 65535);
     }},
    {"rule through a server", kServers + "[Rules]\nr allow udp to * * through s5\n", true, nullptr,
     [](const ParsedConfig& p) {
       // Asserted first because the next line dereferences it. A rule without a through clause
       // holds nullptr here.
       ASSERT_NE(p.rules.front().through, nullptr);
       EXPECT_EQ(p.rules.front().through->name, "s5");
     }},
    {"through names a server by 12 characters",
     kServers + "[Rules]\nr allow tcp to * * through upstream-maXX\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.rules.front().through->name, "upstream-m"); }},
    {"both through socks4", kServers + "[Rules]\nr allow both to * * through s4\n", false,
     "Specified socks/proxy server s4 does not support UDP\n", nullptr},
    {"tcp through socks4", kServers + "[Rules]\nr allow tcp to * * through s4\n", true, nullptr,
     nullptr},
    {"through an unknown server", kServers + "[Rules]\nr allow tcp to * * through nope\n", false,
     "Specified socks/proxy server nope not found\n", nullptr},
    {"through a server declared later", "[Rules]\nr allow tcp to * * through s5\n" + kServers,
     false, "Specified socks/proxy server s5 not found\n", nullptr},
    {"seven tokens", kServers + "[Rules]\nr allow tcp to * * through\n", false, nullptr, nullptr},
    {"through misspelt", kServers + "[Rules]\nr allow tcp to * * via s5\n", false, nullptr,
     nullptr},
    {"host name as destination", "[Rules]\nr allow tcp to example.com *\n", false, nullptr,
     nullptr},
    {"missing to", "[Rules]\nr allow tcp into * *\n", false, nullptr, nullptr},
    {"unknown action", "[Rules]\nr permit tcp to * *\n", false, nullptr, nullptr},
    {"unknown protocol", "[Rules]\nr allow icmp to * *\n", false, nullptr, nullptr},
    {"ports in reverse", "[Rules]\nr allow tcp to * 256-255\n", false, nullptr, nullptr},
    {"duplicate rule", "[Rules]\nr allow tcp to * *\nR deny tcp to * *\n", false,
     "Duplicate identifier\n", nullptr},
};

// Two entries share the name staff, one with a digest and one without, so rows can show that a
// name selects several logins. carol is the one guest entry, for rows that mix names and users. As
// with the servers, this text must come before the section that refers to it.
const std::string kLogins = "[Logins]\nstaff alice " + kSecretDigest + "\nstaff bob\nguest carol\n";

const Case kLoginsAndUsers[] = {
    {"logins with and without digest", kLogins, true, nullptr,
     [](const ParsedConfig& p) {
       // Logins are put at the head as they are read, so the list is carol, bob, alice: the back
       // is the first line of the text and the front is the last.
       ASSERT_EQ(p.logins.size(), 3u);
       EXPECT_EQ(p.logins.back().user, "alice");
       EXPECT_TRUE(p.logins.back().digest);
       EXPECT_FALSE(p.logins.front().digest);
     }},
    {"login digest that does not decode", "[Logins]\nx y z\n", false,
     "Failed to decode base 64 string z\n", nullptr},
    {"login with one token", "[Logins]\nx\n", false, nullptr, nullptr},
    {"login with four tokens", "[Logins]\nx y " + kSecretDigest + " w\n", false, nullptr, nullptr},
    {"user defaults", "[User]\n", true, nullptr,
     [](const ParsedConfig& p) {
       // An empty [User] section is accepted, and these are its defaults. A timeout of -1 marks
       // one that was not given. With defrule at deny, a section has to allow traffic explicitly,
       // by a rule or by defrule.
       const UserEntry& u = user(p);
       EXPECT_EQ(u.auth, 0);
       EXPECT_EQ(u.timeout, -1);
       EXPECT_EQ(u.defrule, RuleAction::kDeny);
       EXPECT_EQ(u.denyproto, DenyProto::kNone);
       // The handler is not left null when no handler line is given; it points at the built-in
       // function. Code that wants to know whether a module replaced it compares against that
       // function.
       EXPECT_EQ(u.handler.fn, &builtin_handler);
       EXPECT_EQ(u.nextsocks, nullptr);
       EXPECT_FALSE(u.dynauth || u.extpasswordauth || u.extrules || u.shutdown);
     }},
    {"user keys",
     "[User]\nip 10.0.0.0/8 gw*\nip 10.1.0.1\nauth 2\ntimeout 10\ndefrule ALLOW\n"
     "denyproto socks4\n",
     true, nullptr,
     [](const ParsedConfig& p) {
       // Repeated ip lines add up: the first gives one range and one name pattern, the second
       // another range, hence two ranges and one name. The single-valued keys are replaced when
       // given again, as the next row shows.
       const UserEntry& u = user(p);
       EXPECT_EQ(u.ip_ranges.size(), 2u);
       EXPECT_EQ(u.ip_names.size(), 1u);
       EXPECT_EQ(u.auth, 2);
       EXPECT_EQ(u.timeout, 10000);
       EXPECT_EQ(u.defrule, RuleAction::kAllow);
       EXPECT_EQ(u.denyproto, DenyProto::kSocks4);
     }},
    {"a key given again replaces", "[User]\nauth 2\nauth 0\ndenyproto socks4\ndenyproto socks5\n",
     true, nullptr,
     [](const ParsedConfig& p) {
       EXPECT_EQ(user(p).auth, 0);
       EXPECT_EQ(user(p).denyproto, DenyProto::kSocks5);
     }},
    {"auth 255", "[User]\nauth 255\n", false, nullptr, nullptr},
    {"auth 00", "[User]\nauth 00\n", false, nullptr, nullptr},
    {"auth without value", "[User]\nauth\n", false, nullptr, nullptr},
    {"timeout 0", "[User]\ntimeout 0\n", false, nullptr, nullptr},
    {"denyproto socks4a", "[User]\ndenyproto socks4a\n", false, nullptr, nullptr},
    {"defrule maybe", "[User]\ndefrule maybe\n", false, nullptr, nullptr},
    {"ip with a port", "[User]\nip 10.0.0.1:80\n", false, nullptr, nullptr},
    {"unknown user key", "[User]\nbind 1080\n", false, nullptr, nullptr},
    {"rules copied in the order named",
     "[Rules]\na allow tcp to * 80\nb deny tcp to * 81\n[User]\nrules b A\nrules b\n", true,
     nullptr,
     [](const ParsedConfig& p) {
       // Each named rule is appended in the order written, and a second line goes on from the
       // first. "rules b A" then "rules b" gives b, a, b: repeats are not merged. The order
       // follows the rules keys and not the [Rules] section, and "A" finds the rule stored as "a".
       ASSERT_EQ(user(p).rules.size(), 3u);
       EXPECT_EQ(at(user(p).rules, 0).name, "b");
       EXPECT_EQ(at(user(p).rules, 1).name, "a");
       EXPECT_EQ(at(user(p).rules, 2).name, "b");
     }},
    {"rule not found", "[User]\nrules nope\n", false, "Rule 'nope' not found", nullptr},
    {"a long rule name is found by the name it was defined with",
     "[Rules]\nno-localhost deny both to 127.0.0.0/8 *\n[User]\nrules no-localhost\n", true,
     nullptr, [](const ParsedConfig& p) { EXPECT_EQ(user(p).rules.front().name, "no-localho"); }},
    {"a long login name is found by the name it was defined with",
     "[Logins]\naccounting-team alice\n[User]\nlogins accounting-team\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(user(p).logins.front().user, "alice"); }},
    {"logins by name select every entry of that name", kLogins + "[User]\nlogins STAFF\n", true,
     nullptr,
     [](const ParsedConfig& p) {
       // The parsed list runs carol, bob, alice. Walking it from the head copies bob and then
       // alice, and since the later copy ends up in front, the result is back in file order:
       // alice, bob.
       ASSERT_EQ(user(p).logins.size(), 2u);
       EXPECT_EQ(user(p).logins.front().user, "alice");  // each copy goes to the head
       ASSERT_TRUE(user(p).logins.front().digest);
       EXPECT_EQ(user(p).logins.back().user, "bob");
     }},
    {"logins by user name", kLogins + "[User]\nlogins guest bob\n", true, nullptr,
     [](const ParsedConfig& p) {
       // A value can match an entry's name or its user. "guest" selects carol by name, then "bob"
       // selects one of the two staff entries by user. bob is copied last and so comes first.
       ASSERT_EQ(user(p).logins.size(), 2u);
       EXPECT_EQ(user(p).logins.front().user, "bob");
     }},
    {"login reference that selects nothing", kLogins + "[User]\nlogins guest ghost\n", false,
     "Login 'ghost' not found", nullptr},
    {"logins star copies every login once", kLogins + "[User]\nlogins * ghost staff\n", true,
     nullptr, [](const ParsedConfig& p) { EXPECT_EQ(user(p).logins.size(), 3u); }},
    {"nextsocks by the stored name", kServers + "[User]\nnextsocks UPSTREAM-M\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(user(p).nextsocks->name, "upstream-m"); }},
    {"nextsocks by 12 characters", kServers + "[User]\nnextsocks upstream-main\n", false,
     "Socks server 'upstream-main' not found\n", nullptr},
    {"function key with a missing module", "[User]\nhandler nosuchmodule 1\n", false,
     "Can't open handler dll 'nosuchmodule'\n", nullptr},
    {"function key with one value", "[User]\nhandler nosuchmodule\n", false, nullptr, nullptr},
    {"lines apply to the latest user", "[User]\nauth 2\n[User]\ntimeout 5\n", true, nullptr,
     [](const ParsedConfig& p) {
       // A new section starts from the defaults and takes nothing from the one before: auth 2
       // stays with the first user, timeout 5 goes to the second.
       EXPECT_EQ(p.users.front().timeout, -1);
       EXPECT_EQ(p.users.back().auth, 0);
       EXPECT_EQ(p.users.back().timeout, 5000);
     }},
};

// An auth line is a method number, a module and one to three ordinals, so two and six tokens are
// refused. These rows cover lines that fail before any function is bound; binding from a real
// module is tested in FunctionsBindFromAModule.
const Case kAuth[] = {
    {"auth method with a missing module", "[Auth]\n1 nosuchmodule 1\n", false,
     "Can't open auth dll 'nosuchmodule'\n", nullptr},
    {"auth method 2", "[Auth]\n2 nosuchmodule 1\n", false, nullptr, nullptr},
    {"auth method 255", "[Auth]\n255 nosuchmodule 1\n", false, nullptr, nullptr},
    {"auth ordinal 0", "[Auth]\n128 nosuchmodule 0\n", false, nullptr, nullptr},
    {"auth with two tokens", "[Auth]\n128 nosuchmodule\n", false, nullptr, nullptr},
    {"auth with six tokens", "[Auth]\n128 nosuchmodule 1 2 3 4\n", false, nullptr, nullptr},
};

// Openings of a mapper section. Nothing follows the bind line, so a key appended by a row still
// belongs to this mapper. Logins or servers must therefore go in front of it, as their section
// headers would end the mapper's section.
const std::string kTcp = "[TcpMap]\nbind 8080\n";
const std::string kUdp = "[UdpMap]\nbind 5353\n";

const Case kMappers[] = {
    {"mapper defaults", "[TcpMap]\n", true, nullptr,
     [](const ParsedConfig& p) {
       const MapperEntry& m = mapper(p);
       EXPECT_TRUE(m.is_tcp);
       EXPECT_EQ(m.timeout, -1);
       // Port 0 means that no bind line was given. It cannot come from the file, since "bind 0" is
       // refused in a mapper, unlike in the global section.
       EXPECT_EQ(m.bind_addr.port_net(), 0);
       EXPECT_EQ(m.handler.fn, &builtin_handler);
       EXPECT_TRUE(m.dest_groups.empty());
     }},
    {"mapper bind with an address", "[UdpMap]\nbind 127.0.0.1:5353\ntimeout 3\n", true, nullptr,
     [](const ParsedConfig& p) {
       const MapperEntry& m = mapper(p);
       EXPECT_FALSE(m.is_tcp);
       EXPECT_EQ(m.bind_addr.family(), AF_INET);
       EXPECT_EQ(m.bind_addr.ipv4_net(), ip("127.0.0.1"));
       EXPECT_EQ(ntohs(m.bind_addr.port_net()), 5353);
       EXPECT_EQ(m.timeout, 3000);
     }},
    {"mapper bind port 0", "[TcpMap]\nbind 0\n", false, nullptr, nullptr},
    {"mapper proxyips and sendproxy", kTcp + "proxyips 10.0.0.5 10.0.2.0/23\nsendproxy V2\n", true,
     nullptr,
     [](const ParsedConfig& p) {
       ASSERT_EQ(mapper(p).proxy_ranges.size(), 2u);
       EXPECT_EQ(at(mapper(p).proxy_ranges, 1).to, ip("10.0.3.255"));
       EXPECT_EQ(mapper(p).sendproxy, 2);
     }},
    {"mapper without sendproxy", kTcp, true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(mapper(p).sendproxy, 0); }},
    {"sendproxy v1", kTcp + "sendproxy v1\n", false, nullptr, nullptr},
    {"mapper proxyips with a name", kTcp + "proxyips lb*\n", false, nullptr, nullptr},
    {"proxyips in a udp mapper", kUdp + "proxyips 10.0.0.5\n", false, nullptr, nullptr},
    {"sendproxy in a udp mapper", kUdp + "sendproxy v2\n", false, nullptr, nullptr},
    {"two destinations in a ring", kTcp + "dest ips 10.0.0.1:80 10.0.0.2:80 roundfrom next\n", true,
     nullptr,
     [](const ParsedConfig& p) {
       // One dest line makes one group, whatever the number of destinations in it. Destinations
       // keep the order written, which matters for a ring.
       ASSERT_EQ(mapper(p).dest_groups.size(), 1u);
       const DestGroup& g = group(p);
       ASSERT_EQ(g.dests.size(), 2u);
       EXPECT_EQ(g.dests.front().host, "10.0.0.1");
       EXPECT_EQ(g.dests.back().host, "10.0.0.2");
       EXPECT_EQ(g.dests.back().port, 80);
       EXPECT_EQ(g.round_mode, kRoundNext);
       // The ring position is null after reading: no destination has been chosen yet. It is an
       // atomic, so it is read with load().
       EXPECT_EQ(g.cursor.load(), nullptr);
       ASSERT_EQ(g.on_ranges.size(), 1u);  // no onips: every address
       // Plain numbers serve here without ip(), because all zeros and all ones are the same in
       // either byte order.
       EXPECT_EQ(g.on_ranges.front().from, 0u);
       EXPECT_EQ(g.on_ranges.front().to, 0xFFFFFFFFu);
     }},
    {"roundfrom last", kTcp + "dest ips a:1 roundfrom LAST\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(group(p).round_mode, kRoundLast); }},
    {"roundfrom other", kTcp + "dest ips a:1 roundfrom first\n", false, nullptr, nullptr},
    {"two destinations in a udp mapper", kUdp + "dest ips 10.0.0.1:80 10.0.0.2:80 roundfrom next\n",
     false, "Multiple destinations only valid for tcp portmaps\n", nullptr},
    {"a name and a split at the last colon", kTcp + "dest ips relay.local:1080 a:b:81\n", true,
     nullptr,
     [](const ParsedConfig& p) {
       // The host stays text and is not resolved while reading, unlike a [Socks] server's address.
       // The port follows the last colon, so "a:b:81" gives host "a:b" and port 81.
       EXPECT_EQ(group(p).dests.front().host, "relay.local");
       EXPECT_EQ(group(p).dests.front().port, 1080);
       EXPECT_EQ(group(p).dests.back().host, "a:b");
       EXPECT_EQ(group(p).dests.back().port, 81);
     }},
    {"destination port 65535", kTcp + "dest ips a:65535\n", false, "Mapper port '65535' not valid",
     nullptr},
    {"destination port 0", kTcp + "dest ips a:0\n", false, "Mapper port '0' not valid", nullptr},
    {"destination without a port", kTcp + "dest ips relay 1.2.3.4:5\n", false,
     "Mapper dest 'relay' not valid", nullptr},
    {"destination without the ips keyword", kTcp + "dest 10.0.0.1:80 x\n", false, nullptr, nullptr},
    {"onips before ips", kTcp + "dest onips 10.0.0.0/8 lan* ips 1.2.3.4:5\n", true, nullptr,
     [](const ParsedConfig& p) {
       // One range and not two: the every-address range appears only when the line names no onips
       // values, and does not sit beside those given.
       EXPECT_EQ(group(p).dests.size(), 1u);
       EXPECT_EQ(group(p).on_ranges.size(), 1u);
       EXPECT_EQ(group(p).on_ranges.front().from, ip("10.0.0.0"));
       ASSERT_EQ(group(p).on_names.size(), 1u);
     }},
    {"onips after ips", kTcp + "dest ips 1.2.3.4:5 onips 10.0.0.0/8 lan*\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The same result as the row above with the clauses swapped, so a dest line does not depend
       // on their order.
       EXPECT_EQ(group(p).dests.size(), 1u);
       EXPECT_EQ(group(p).on_ranges.front().from, ip("10.0.0.0"));
       EXPECT_EQ(group(p).on_names.size(), 1u);
     }},
    {"clauses repeat and add", kTcp + "dest ips a:1 onips 10.0.0.1 ips b:2 onips 10.0.0.2\n", true,
     nullptr,
     [](const ParsedConfig& p) {
       // Both ips clauses feed the same group and both onips clauses the same range list, giving
       // two of each in one group rather than two groups.
       EXPECT_EQ(group(p).dests.size(), 2u);
       EXPECT_EQ(group(p).on_ranges.size(), 2u);
     }},
    {"onips without values", kTcp + "dest onips ips 1.2.3.4:5\n", false,
     "Error in onips definition - no ips found\n", nullptr},
    {"ips without values", kTcp + "dest ips onips 1.2.3.4\n", false,
     "Error in ip definition - no ips found\n", nullptr},
    {"onips that is no address list", kTcp + "dest ips 1.2.3.4:5 onips 10.0.0.1:80\n", false,
     "Error in parsing onips\n", nullptr},
    {"a trailing keyword is ignored", kTcp + "dest ips 1.2.3.4:5 onips\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(group(p).on_ranges.front().to, 0xFFFFFFFFu); }},
    {"only a trailing ips gives a group without destinations", kTcp + "dest ips\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_TRUE(group(p).dests.empty()); }},
    {"groups keep file order", kTcp + "dest ips a:1\ndest ips b:2\n", true, nullptr,
     [](const ParsedConfig& p) {
       // Groups are appended, unlike mappers and logins, so the first dest line of the section
       // stays first.
       EXPECT_EQ(group(p, 0).dests.front().host, "a");
       EXPECT_EQ(group(p, 1).dests.front().host, "b");
     }},
    {"onlogin star", kLogins + kTcp + "dest ips a:1 onlogin *\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The star copies all three logins into the mapper, and the group then refers to those
       // copies.
       EXPECT_EQ(mapper(p).logins.size(), 3u);
       ASSERT_EQ(group(p).on_logins.size(), 3u);
       for (const Credential* c : group(p).on_logins) {
         const auto& logins = mapper(p).logins;
         // Compares addresses and not values: a group's on_logins must point at the elements of
         // this mapper's own logins. Pointers into the global login list would hold equal
         // credentials and still fail. Code that copies or moves a mapper has to keep these
         // pointers valid.
         EXPECT_TRUE(std::any_of(logins.begin(), logins.end(),
                                 [&](const Credential& l) { return &l == c; }));
       }
     }},
    {"onlogin adds to the mapper's logins",
     kLogins + kTcp + "logins guest\ndest ips a:1 onlogin staff\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The logins line gives carol, then onlogin adds alice and bob behind her, so carol stays
       // in front although a logins line puts its copies at the head. The group refers only to the
       // two staff entries, while the mapper holds all three.
       ASSERT_EQ(mapper(p).logins.size(), 3u);
       EXPECT_EQ(mapper(p).logins.front().user, "carol");
       EXPECT_EQ(group(p).on_logins.size(), 2u);
     }},
    {"onlogin that selects nothing", kLogins + kTcp + "dest ips a:1 onlogin ghost\n", false,
     "Login 'ghost' not found", nullptr},
    {"onlogin is no keyword of a udp mapper", kLogins + kUdp + "dest ips a:1 onlogin staff\n",
     false, nullptr, nullptr},
    {"a rejected dest line adds no group", kTcp + "dest ips a:1\ndest ips b:0\n", false, nullptr,
     nullptr},
    {"tcp mapper auth keys", kLogins + kTcp + "auth 2\nlogins staff\n", true, nullptr,
     [](const ParsedConfig& p) {
       EXPECT_EQ(mapper(p).auth, 2);
       EXPECT_EQ(mapper(p).logins.size(), 2u);
     }},
    {"auth in a udp mapper", kUdp + "auth 0\n", false, "Auth options only valid for tcp portmaps\n",
     nullptr},
    {"logins in a udp mapper", kLogins + kUdp + "logins staff\n", false,
     "Auth options only valid for tcp portmaps\n", nullptr},
    {"dynauth in a udp mapper", kUdp + "dynauth m 1\n", false,
     "Auth options only valid for tcp portmaps\n", nullptr},
    {"extdest in a udp mapper", kUdp + "extdest m 1\n", false,
     "extdest options only valid for tcp portmaps\n", nullptr},
    {"mapper nextsocks", kServers + kUdp + "nextsocks s5\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(mapper(p).nextsocks->name, "s5"); }},
    {"mapper nextsocks not found", kUdp + "nextsocks s5\n", false, "Socks server 's5' not found\n",
     nullptr},
    {"unknown mapper key", kTcp + "rules x\n", false, nullptr, nullptr},
    {"mapper handler with a missing module", kTcp + "handler nosuchmodule 2\n", false,
     "Can't open handler dll 'nosuchmodule'\n", nullptr},
};

// One parameterised fixture runs all the tables; the prefix in each line below tells them apart in
// test names. A new table is not run until it has such a line. GoogleTest needs the names
// case_name returns to be unique within a table and made of letters, digits and underscores.
class GlobalCases : public ConfigTest, public ::testing::WithParamInterface<Case> {};
TEST_P(GlobalCases, ReadAsExpected) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Global, GlobalCases, ::testing::ValuesIn(kGlobal), case_name);
INSTANTIATE_TEST_SUITE_P(Socks, GlobalCases, ::testing::ValuesIn(kSocks), case_name);
INSTANTIATE_TEST_SUITE_P(Rules, GlobalCases, ::testing::ValuesIn(kRules), case_name);
INSTANTIATE_TEST_SUITE_P(User, GlobalCases, ::testing::ValuesIn(kLoginsAndUsers), case_name);
INSTANTIATE_TEST_SUITE_P(Auth, GlobalCases, ::testing::ValuesIn(kAuth), case_name);
INSTANTIATE_TEST_SUITE_P(Mapper, GlobalCases, ::testing::ValuesIn(kMappers), case_name);

TEST_F(ConfigTest, ReferenceMessagesHaveNoLineFeed) {
  // Both messages end right after the quoted name and "not found", where most of the messages in
  // the tables end in a line feed. The log text is thus part of what must not change.
  for (const char* text : {"[User]\nrules nope\n", "[User]\nlogins nope\n"}) {
    ASSERT_EQ(read(text), nullptr);
    const std::string logged = log();
    const size_t at = logged.find("' not found");
    ASSERT_NE(at, std::string::npos) << logged;
    // 11 is the length of the text searched for, so this looks at the character just behind it. If
    // the message ends the log, the index equals the string's size, where std::string yields a
    // null character, and the check still passes.
    EXPECT_NE(logged[at + 11], '\n') << logged;
  }
}

TEST_F(ConfigTest, DuplicatePidFileInAnIncludedFile) {
  write("inc.cfg", "pidfile b.pid\n");
  EXPECT_EQ(read("pidfile a.pid\n#include <" + path("inc.cfg") + ">\n"), nullptr);
  EXPECT_NE(log().find("Multiple pid files defined\n"), std::string::npos);
  EXPECT_NE(log().find("Syntax error at " + path("inc.cfg") + ":1\n"), std::string::npos);
}

TEST_F(ConfigTest, RsakeyWithoutTheModuleChecksTheFileAndKeepsNoKey) {
  // This test binary binds no rsa module.
  const std::string key = write("k.key", std::string(32, 'k'));
  // The mode is set explicitly so that the outcome does not depend on the umask. Thirty-two
  // letters are no RSA key, yet the line is accepted, so without the module the contents are not
  // examined.
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  auto p = read("rsakey " + key + "\n");
  ASSERT_NE(p, nullptr) << log();
  EXPECT_FALSE(p->global.rsa_key);
  // The same file again with only the mode changed, so the refusal can come from nothing but the
  // permissions.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(read("rsakey " + key + "\n"), nullptr);
  EXPECT_NE(log().find("Permissions 0644 for '" + key + "' are too open"), std::string::npos)
      << log();
}

TEST_F(ConfigTest, RuleAndNextServerPointIntoTheSameReading) {
  auto p =
      read(kServers + "[Rules]\nr allow tcp to * * through s5\n[User]\nrules r\nnextsocks s4\n");
  ASSERT_NE(p, nullptr) << log();
  const SocksServer* s5 = &*std::find_if(p->servers.begin(), p->servers.end(),
                                         [](const SocksServer& s) { return s.name == "s5"; });
  // The user's rule is a copy, but its through pointer must still lead to the element of this
  // result's server list, hence the comparison of addresses. Such pointers are usable only as long
  // as the ParsedConfig that owns the servers.
  EXPECT_EQ(user(*p).rules.front().through, s5);
  EXPECT_EQ(user(*p).nextsocks->name, "s4");
}

// An Auth line whose module loads but lacks the entry point: the first failed
// lookup is reported once, then the line is rejected. Any loaded library
// without the entry points serves; the C library is always there. (Found by
// a function no sanitizer runtime replaces: those of printf live in the test.)
TEST_F(ConfigTest, AuthLookupFailureIsReportedOnce) {
  Dl_info info{};
  // dladdr finds the path of the loaded library that contains the function, so no library path has
  // to be written into the test. It returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string libc = info.dli_fname;
  // Two ordinals are given on purpose. The lookup of 1 fails and is logged as DosQueryProcAddr1;
  // the missing DosQueryProcAddr2 message then shows that ordinal 2 was not looked up after it.
  EXPECT_EQ(read("[Auth]\n128 " + libc + " 1 2\n"), nullptr);
  const std::string logged = log();
  EXPECT_NE(logged.find("DosQueryProcAddr1 error "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("DosQueryProcAddr2"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Can't load auth functions from " + libc + " dll\n"), std::string::npos)
      << logged;
}

// Whether a re-read finds a mapper's section unchanged: the section after
// the preprocessor, and what it refers to in other sections by value.
TEST_F(ConfigTest, MapperUnchangedAcrossReadings) {
  const std::string logins = "[Logins]\nstaff alice " + kSecretDigest + "\n";
  const std::string socks = "[Socks]\nnext socks5 10.0.0.9:1080 0\n";
  // The section refers to a define, a login and a server, so each can be changed from outside
  // while the section's own lines stay as they are.
  const std::string section =
      "[TcpMap:web]\nbind 127.0.0.1:8080\nip 10.0.0.0/8\nlogins staff\nnextsocks next\n"
      "dest ips DEST roundfrom next\n";
  // The define and the two sections come first, because names are looked up among what has already
  // been read.
  const std::string base = "#define DEST 10.0.0.1:80\n" + logins + socks + section;
  // Swaps the one digest in the text for another of the same form. The replacement has to decode
  // as well, or the reading would be refused before the mappers could be compared.
  const auto other_digest = [&] {
    std::string t = base;
    t.replace(t.find(kSecretDigest), kSecretDigest.size(),
              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    return t;
  };
  // Each row alters one thing against the base text, and same tells whether the mapper still
  // counts as unchanged. Spacing, comments, other sections and the name of a define do not matter.
  // The section's header, its own keys, the expanded destination, the login's digest and the next
  // server's address do. The header row keeps the section from its first line feed on, so only the
  // header line differs.
  const struct {
    const char* name;
    std::string after;
    bool same;
  } cases[] = {
      {"read again", base, true},
      {"blanks and comments",
       "#define DEST 10.0.0.1:80\n" + logins + socks +
           "[TcpMap:web]\nbind   127.0.0.1:8080 ; port\nip 10.0.0.0/8\n"
           "; nothing\nlogins staff\nnextsocks next\n"
           "dest ips DEST roundfrom next\n",
       true},
      {"another section", base + "[UdpMap]\nbind 53\n", true},
      {"a define that gives the same",
       "#define ELSEWHERE 10.0.0.1:80\n" + logins + socks +
           "[TcpMap:web]\nbind 127.0.0.1:8080\nip 10.0.0.0/8\n"
           "logins staff\nnextsocks next\n"
           "dest ips ELSEWHERE roundfrom next\n",
       true},
      {"a define that gives another host", "#define DEST 10.0.0.2:80\n" + logins + socks + section,
       false},
      {"a key of its own", base + "timeout 60\n", false},
      {"the balancers it takes headers from", base + "proxyips 10.0.0.5\n", false},
      {"another header",
       "#define DEST 10.0.0.1:80\n" + logins + socks + "[TcpMap:www]" +
           section.substr(section.find('\n')),
       false},
      {"the login's password", other_digest(), false},
      {"the next server's address",
       "#define DEST 10.0.0.1:80\n" + logins + "[Socks]\nnext socks5 10.0.0.8:1080 0\n" + section,
       false},
  };
  // This result stays alive while each row is read again. The two readings own separate objects,
  // so logins and servers have to be compared by their contents; their pointers differ even for
  // identical text.
  auto before = read(base);
  ASSERT_NE(before, nullptr) << log();
  for (const auto& c : cases) {
    auto after = read(c.after);
    ASSERT_NE(after, nullptr) << c.name << "\n" << log();
    // Mappers are put at the head, so back() is the first mapper section in the file, the web one.
    // In the row that appends a [UdpMap] section, front() would be that new mapper instead.
    EXPECT_EQ(mapper_unchanged(before->mappers.back(), after->mappers.back()), c.same) << c.name;
  }
}

// Lines that bind functions of the example module.
TEST_F(ConfigTest, FunctionsBindFromAModule) {
  const std::string mod = std::string(TARVEX_BUILD_DIR) + "/modules/example.so";
  // The module comes from the build, so a tree without it skips the test instead of failing it.
  if (!std::filesystem::exists(mod)) GTEST_SKIP() << "no example module";
  // The first auth line gives three ordinals and fills all three functions, the second gives one.
  // The other keys take a module and one number each, in a user section and in a TCP mapper.
  auto p = read("[Auth]\n130 " + mod + " 2 3 4\n131 " + mod + " 2\n[User]\nhandler " + mod +
                " 9\nextrules " + mod + " 7\n[TcpMap]\nextdest " + mod + " 8\n");
  ASSERT_NE(p, nullptr) << log();
  ASSERT_EQ(p->auth_methods.size(), 2u);
  const AuthMethod& full = p->auth_methods.back();  // put at the head: the latest line first
  EXPECT_EQ(full.method, 130);
  EXPECT_TRUE(full.auth_function && full.coder_function && full.shutdown_function);
  // The front entry is method 131, whose line gives a single ordinal, so the coder function is
  // left empty.
  EXPECT_FALSE(p->auth_methods.front().coder_function);
  EXPECT_NE(user(*p).handler.fn, &builtin_handler);
  EXPECT_TRUE(user(*p).extrules);
  EXPECT_TRUE(mapper(*p).extdest);

  // In the second row ordinal 2 is found, 99 is not, and the search ends there: the log names
  // lookup 2 and then the module, and says nothing of 98. The first row shows that a method number
  // may be given once, even with identical lines.
  const struct {
    std::string text;
    std::vector<std::string> messages;  // in this order
  } failures[] = {
      {"[Auth]\n130 " + mod + " 2\n130 " + mod + " 2\n", {"Duplicate identifier\n"}},
      {"[Auth]\n130 " + mod + " 2 99 98\n",
       {"DosQueryProcAddr2 error ", "Can't load auth functions from " + mod + " dll\n"}},
      {"[User]\nhandler " + mod + " 99\n",
       {"Can't load handler function from " + mod + "/99 dll\n"}},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(read(f.text), nullptr) << f.text;
    const std::string logged = log();
    // Each search starts where the previous message was found, which checks the order and not just
    // the presence. After a miss pos is npos, so the messages after it are reported as missing
    // too.
    size_t pos = 0;
    for (const std::string& m : f.messages) {
      pos = logged.find(m, pos);
      EXPECT_NE(pos, std::string::npos) << m << " in\n" << logged;
    }
    EXPECT_EQ(logged.find("DosQueryProcAddr3"), std::string::npos) << logged;
  }
}

// The sample configuration reads cleanly, and so does every commented example
// in it once its ";" is taken away (prose comments begin with "; ").
TEST_F(ConfigTest, SampleConfigurationReadsWithAndWithoutItsExamples) {
  // Reads the example file from the source tree, so an edit to that file can fail this test even
  // when no code has changed.
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/examples/tarvex.cfg");
  ASSERT_TRUE(in);
  std::string line, as_is, uncommented;
  while (std::getline(in, line)) {
    as_is += line + "\n";
    // ";auth 2" counts as an example and becomes "auth 2". Lines starting with "; ", ";;" or ";-"
    // are prose or rulers and stay comments. The length test comes first because a lone ";" has no
    // second character to look at.
    const bool example =
        line.size() > 1 && line[0] == ';' && line[1] != ' ' && line[1] != ';' && line[1] != '-';
    // Only the semicolon is dropped and no line is added or removed, so a line number in a logged
    // syntax error also fits the sample file.
    uncommented += (example ? line.substr(1) : line) + "\n";
  }
  auto sample = read(as_is);
  ASSERT_NE(sample, nullptr) << log();
  // These values and the counts below are those of the sample file. Adding an active user there,
  // or a commented example that defines a user, server or mapper, means changing them here.
  EXPECT_EQ(sample->global.bind_address.ipv4_net(), ip("127.0.0.1"));
  EXPECT_EQ(sample->global.bind_port, 1080);
  ASSERT_EQ(sample->users.size(), 1u);
  EXPECT_EQ(sample->users.front().auth, 0);
  auto full = read(uncommented);
  ASSERT_NE(full, nullptr) << log();
  EXPECT_EQ(full->users.size(), 2u);
  EXPECT_EQ(full->servers.size(), 1u);
  EXPECT_EQ(full->mappers.size(), 2u);
  // Users are appended, so the back is the later of the two users, which exists only once the
  // examples are active. Its three rules show that the examples also refer to one another
  // correctly.
  EXPECT_EQ(full->users.back().rules.size(), 3u);
}

}  // namespace
}  // namespace tarvex::testing
