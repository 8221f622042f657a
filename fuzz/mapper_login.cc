// A TCP mapper client's login exchange as the daemon reads it, up to its
// destination group: the greeting with version 1, the method answer, the
// user name and password check against the mapper's own logins, then the
// group the login leads to. Fed in pieces the input chooses, the exchange
// must come out exactly as when it arrives whole; and what the daemon sends,
// keeps for the destination and chooses must be what the exchange's wire
// format says, worked out here on its own. With the probe's packets in
// place of the input, the probe's reading of the answers must agree.
//
// Input: one byte whose low bits choose the mapper (password with a group
// for one login and one for the others, password with a group for one login
// only, no exchange, a module method no module serves, password with one
// login) and whose top bit the probe's packets; then
// pieces, each a length byte and as many bytes (0: the rest), or for the
// probe a login length byte, the login and the password.
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "daemon/config/generation.h"
#include "daemon/log/log.h"
#include "daemon/mapper/login.h"
#include "daemon/session/client_end.h"
#include "daemon/session/client_record.h"
#include "fuzz/check.h"
#include "fuzz/exchange.h"
#include "probe/login_packets.h"

namespace {

// alice's password is "secret", bob's "other".
constexpr const char* kConfig =
    "[Logins]\n"
    "alice alice K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=\n"
    "bob bob 2SmKENGwc1g33EvYXaxkGw887yekfl1TpU8vP1svz/o=\n"
    "[TcpMap]\nbind 127.0.0.1:1\nip 127.0.0.1\nauth 2\ntimeout 5\nlogins alice bob\n"
    "dest ips 127.0.0.1:11 onlogin alice\ndest ips 127.0.0.1:12\n"
    "[TcpMap]\nbind 127.0.0.1:2\nip 127.0.0.1\nauth 2\ntimeout 5\nlogins alice\n"
    "dest ips 127.0.0.1:21 onlogin bob\n"
    "[TcpMap]\nbind 127.0.0.1:3\nip 127.0.0.1\ntimeout 5\ndest ips 127.0.0.1:31\n"
    "[TcpMap]\nbind 127.0.0.1:4\nip 127.0.0.1\nauth 130\ntimeout 5\ndest ips 127.0.0.1:41\n"
    "[TcpMap]\nbind 127.0.0.1:5\nip 127.0.0.1\nauth 2\ntimeout 5\nlogins alice\n"
    "dest ips 127.0.0.1:51\n";

// What each mapper of kConfig is, for the model below; the one at index i
// listens on port i + 1 (the running list holds them in reverse file order).
struct Mapper {
  uint8_t method;
  // bob is among its logins (alice always is); an onlogin adds the login it
  // names.
  bool takes_bob;
  int alice_group, bob_group;  // the group each login leads to, -1 none
  int anonymous_group;         // without a login
};
constexpr Mapper kMappers[] = {{2, true, 0, 1, -1},
                               {2, true, -1, 0, -1},
                               {0, false, -1, -1, 0},
                               {130, false, -1, -1, -1},
                               {2, false, 0, -1, -1}};

std::shared_ptr<const tarvex::Generation> g_gen;

// What the exchange must do with the bytes in: send, succeed or not, take
// off how many bytes for itself, and choose which group.
struct Expected {
  std::string sent;
  int result = 1;
  size_t taken = 0;
  int group = -1;
};

bool accepted(const Mapper& m, const std::string& user, const std::string& password) {
  return (user == "alice" && password == "secret") ||
         (m.takes_bob && user == "bob" && password == "other");
}

Expected model(const Mapper& m, const std::string& in) {
  Expected e;
  if (m.method == 0) {
    e.result = 0;
    e.group = m.anonymous_group;
    return e;
  }
  const auto byte = [&in](size_t at) { return static_cast<uint8_t>(in[at]); };
  if (in.size() < 2 || byte(0) != 1) return e;
  const size_t offered = byte(1);
  const std::string no_method("\x01\xff", 2);
  if (in.size() < 2 + offered) {
    e.sent = no_method;
    return e;
  }
  if (in.substr(2, offered).find(static_cast<char>(m.method)) == std::string::npos) {
    e.sent = no_method;
    return e;
  }
  e.sent = std::string{'\x01', static_cast<char>(m.method)};
  if (m.method != 2) return e;  // no module serves the method
  const size_t at = 2 + offered;
  if (in.size() < at + 2 || (byte(at) != 1 && byte(at) != 5)) return e;
  const size_t ulen = byte(at + 1);
  if (in.size() < at + 3 + ulen) return e;
  const size_t plen = byte(at + 2 + ulen);
  if (in.size() < at + 3 + ulen + plen) return e;
  const std::string user = in.substr(at + 2, ulen);
  const std::string password = in.substr(at + 3 + ulen, plen);
  const bool ok = accepted(m, user, password);
  e.sent += std::string{in[at], static_cast<char>(ok ? 0 : 1)};
  if (!ok) return e;
  e.group = user == "alice" ? m.alice_group : m.bob_group;
  if (e.group < 0) return e;
  e.result = 0;
  e.taken = at + 3 + ulen + plen;
  return e;
}

int index_of(const tarvex::MapperEntry& entry, const tarvex::DestGroup* group) {
  int i = 0;
  for (const tarvex::DestGroup& g : entry.dest_groups) {
    if (&g == group) return i;
    ++i;
  }
  return -1;
}

// The daemon's side, on fd; checks the group chosen against the model.
int login(int fd, fuzz::Outcome* out, const tarvex::MapperEntry& entry, const Expected& want) {
  auto client = tarvex::make_client_record();
  client->set_kind(tarvex::kKindTcpMap);
  client->client_addr = tarvex::platform::Endpoint::ipv4(htonl(INADDR_LOOPBACK), htons(4000));
  client->mapper_entry = tarvex::pin(g_gen, &entry);
  client->timeout_ms = entry.timeout;
  client->buffer = std::make_unique<uint8_t[]>(tarvex::kClientBufferSize);
  client->buffer_size = tarvex::kClientBufferSize;
  client->set_socket(client->client_socket, fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const int rc = tarvex::mapper_login(*client, deadline);
  if (rc == 0) FUZZ_CHECK(index_of(entry, client->mapper_target) == want.group);
  out->left.assign(client->client_pending.begin(), client->client_pending.end());
  client->forget_socket(client->client_socket);
  return rc;
}

// The probe's packets for the login and password in data: a length byte,
// the login, the password.
std::vector<std::string> probe_packets(const uint8_t* data, size_t size) {
  const size_t ulen = size > 0 ? std::min<size_t>(data[0], size - 1) : 0;
  const std::string login(reinterpret_cast<const char*>(data) + 1, size > 0 ? ulen : 0);
  const std::string password =
      size > 1 + ulen ? std::string(reinterpret_cast<const char*>(data) + 1 + ulen, size - 1 - ulen)
                      : std::string();
  uint8_t packet[3 + 255 + 255];
  size_t shown = 0;
  const size_t length = probe::build_login(packet, login, password, &shown);
  return {std::string(std::begin(probe::kOffer), std::end(probe::kOffer)),
          std::string(reinterpret_cast<const char*>(packet), length)};
}

// What the probe makes of the daemon's answers: whether it would say the
// login passed.
bool probe_passes(const std::string& sent) {
  const auto* answer = reinterpret_cast<const uint8_t*>(sent.data());
  return sent.size() >= 4 && probe::method_refusal(answer).empty() &&
         probe::login_refusal(answer + 2).empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_log();
  g_gen = fuzz::run_configuration(kConfig);
  if (g_gen->mappers.size() != std::size(kMappers)) std::abort();
  // Below the lines of each receive, whose counts depend on the cuts.
  tarvex::log_set_threshold(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = (data[0] & 0x7f) % std::size(kMappers);
  const bool as_probe = (data[0] & 0x80) != 0;
  const tarvex::MapperEntry* entry = nullptr;
  for (const tarvex::MapperEntry& e : g_gen->mappers) {
    if (e.bind_addr.port() == which + 1) entry = &e;
  }
  FUZZ_CHECK(entry != nullptr);
  const std::vector<std::string> pieces =
      as_probe ? probe_packets(data + 1, size - 1) : fuzz::pieces_of(data + 1, size - 1);
  std::string in;
  for (const std::string& p : pieces) in += p;
  const Expected want = model(kMappers[which], in);
  const fuzz::Outcome got = fuzz::same_in_pieces(
      pieces, [&](int fd, fuzz::Outcome* out) { return login(fd, out, *entry, want); });
  FUZZ_CHECK(got.result == want.result);
  FUZZ_CHECK(got.sent == want.sent);
  if (want.result == 0) FUZZ_CHECK(got.left == in.substr(want.taken));
  if (as_probe)
    FUZZ_CHECK(probe_passes(got.sent) == (want.sent == std::string("\x01\x02\x01\x00", 4)));
  return 0;
}
