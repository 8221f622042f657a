// The in-memory configuration: the records every section fills and every
// service reads. Lists keep the orders the configuration gives them; an entry
// that another entry refers to lives in a std::list so its address is stable.
//
// Types only, but for the built-in handler, made in builtin_handler.cc.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/secret_bytes.h"
#include "daemon/config/ext_function.h"
#include "daemon/platform/endpoint.h"

namespace tarvex {

using Digest33 = std::array<uint8_t, 33>;  // 32-byte SHA-256 digest + the decoder's spare byte

// A block of addresses of one family: IPv4 from..to (network byte order),
// or, with ipv6 on, IPv6 from6..to6; AF_UNSPEC ("*" with ipv6 on) holds
// every address of both.
struct AddressRange {
  uint32_t from = 0;  // network byte order
  uint32_t to = 0;    // network byte order
  sa_family_t family = AF_INET;
  platform::Ipv6Bytes from6{};
  platform::Ipv6Bytes to6{};
};

struct HostPattern {
  std::string pattern;
};

// What a re-read whose file does not read leaves: the end of the daemon, or
// the configuration in force (the setting in force decides).
enum class RereadFailure : uint8_t { kExit, kKeep };

struct GlobalSettings {
  std::optional<std::string> pidfile;
  std::optional<std::string> logfile;
  std::optional<std::string> userlog;
  platform::Endpoint bind_address = platform::Endpoint::ipv4(0, 0);  // port 0 here
  uint16_t bind_port = 1080;  // host order; 0 = no SOCKS listener
  // With ipv6 on, the further listeners of a bind list, each with its port.
  std::vector<platform::Endpoint> bind_more;
  int32_t loglevel = 0;
  int32_t maxusers = -1;
  int32_t timeout = 30000;                                              // milliseconds
  platform::Endpoint control_address = platform::Endpoint::ipv4(0, 0);  // port 0 here
  uint16_t control_port = 0;  // host order; 0 = no control listener
  std::optional<std::string> controllogin;
  std::optional<Digest33> control_digest;
  std::optional<SecretBytes> rsa_key;  // wiped when it goes
  int32_t initordinal = -1;
  std::list<AddressRange> control_ranges;
  std::list<HostPattern> control_names;
  // rereadfailure: an addition of this project.
  RereadFailure rereadfailure = RereadFailure::kExit;

  // Mappers whose sections a re-read leaves unchanged keep running.
  bool keepmappers = false;
  // How long a relay with one side closed waits for the other (milliseconds),
  // and the TCP keep-alive of relayed connections (seconds; 0: off).
  int32_t fintimeout = 60000;
  int32_t keepalive = 0;
  // How long a TCP relay that nothing looks into is idle before it gives
  // its thread back (milliseconds; 0: never).
  int32_t parkidle = 0;
  // The balancers whose connections begin with a PROXY protocol header that
  // names the client: of the SOCKS listener and of the control listener.
  std::list<AddressRange> proxy_ranges;
  std::list<AddressRange> controlproxy_ranges;
  // ipv6 on: IPv6 addresses in binds, lists and rules, and IPv6 reached.
  bool ipv6 = false;
};

struct AuthMethod {
  uint8_t method = 0;
  ExtFn<tarvex_auth_fn> auth_function;
  ExtFn<tarvex_coder_fn> coder_function;
  ExtFn<tarvex_shutdown_fn> shutdown_function;
};

enum ServerKind : uint8_t { kServerSocks4 = 4, kServerSocks5 = 5, kServerHttpProxy = 6 };

struct SocksServer {
  platform::Endpoint server_addr;
  std::string name;  // at most 10 characters
  std::vector<uint8_t> methods;
  int32_t method_count = 0;
  std::optional<std::string> login;
  std::optional<std::string> password;
  uint8_t server_kind = kServerSocks5;
};

// Whether a and b are the same next server: its address and port; none is
// the same only as none.
inline bool same_next_server(const SocksServer* a, const SocksServer* b) {
  if (!a || !b) return a == b;
  return a->server_addr == b->server_addr;
}

enum RuleProtocols : uint8_t { kProtoTcp = 1, kProtoUdp = 2, kProtoBoth = 3 };

struct RuleEntry {
  std::string name;                     // at most 10 characters
  uint32_t dest_from = 0, dest_to = 0;  // network byte order
  // The destination's family and, for IPv6, its block (as AddressRange).
  sa_family_t dest_family = AF_INET;
  platform::Ipv6Bytes dest_from6{}, dest_to6{};
  uint16_t port_from = 0, port_to = 0;  // host order
  bool deny = false;
  uint8_t protocols = kProtoTcp;
  const SocksServer* through = nullptr;  // reference into the same reading
};

struct LoginEntry {
  std::string name;  // at most 10 characters
  std::string user;
  std::optional<Digest33> digest;
};

struct Credential {
  std::string user;
  std::optional<Digest33> digest;
};

// Relay handler used when an entry names none: forwards every chunk unchanged.
extern "C" int32_t builtin_handler(tarvex_handle, int32_t, int32_t, const sockaddr_in*,
                                   const sockaddr_in*, uint8_t*, int32_t*, int32_t, int32_t);

// What a User entry decides when no rule matches.
enum class RuleAction : uint8_t { kAllow, kDeny };

// The SOCKS version a User entry refuses (denyproto): the version number
// itself, so that it compares with the version byte a client sends.
enum class DenyProto : uint8_t { kNone = 0, kSocks4 = 4, kSocks5 = 5 };

// Whether denyproto refuses clients of SOCKS version (4 or 5).
constexpr bool denies_version(DenyProto denyproto, int version) {
  return denyproto != DenyProto::kNone && static_cast<int>(denyproto) == version;
}

struct UserEntry {
  uint8_t auth = 0;
  ExtFn<tarvex_dynauth_fn> dynauth;
  int32_t timeout = -1;
  ExtFn<tarvex_extpasswordauth_fn> extpasswordauth;
  std::list<AddressRange> ip_ranges;
  std::list<HostPattern> ip_names;
  std::list<Credential> logins;
  std::list<RuleEntry> rules;
  ExtFn<tarvex_extrules_fn> extrules;
  RuleAction defrule = RuleAction::kDeny;
  DenyProto denyproto = DenyProto::kNone;
  ExtFn<tarvex_handler_fn> handler{builtin_handler};
  const SocksServer* nextsocks = nullptr;
  ExtFn<tarvex_shutdown_fn> shutdown;
};

struct DestHost {
  std::string host;
  uint16_t port = 0;  // host order
};

enum RoundMode : uint8_t { kRoundNone = 0, kRoundLast = 1, kRoundNext = 2 };

struct DestGroup {
  std::list<const Credential*> on_logins;  // into the same mapper's logins
  std::list<AddressRange> on_ranges;
  std::list<HostPattern> on_names;
  std::list<DestHost> dests;
  // Host last connected successfully; shared by the mapper's clients and
  // written whole, so a stale read only changes which host is tried first.
  mutable std::atomic<const DestHost*> cursor{nullptr};
  uint8_t round_mode = kRoundNone;

  DestGroup() = default;
  DestGroup(const DestGroup&) = delete;
  DestGroup& operator=(const DestGroup&) = delete;
};

struct MapperEntry {
  int32_t timeout = -1;
  std::list<AddressRange> ip_ranges;
  std::list<HostPattern> ip_names;
  platform::Endpoint bind_addr;
  bool is_tcp = true;  // TcpMap; false: UdpMap
  std::list<DestGroup> dest_groups;
  ExtFn<tarvex_handler_fn> handler{builtin_handler};
  const SocksServer* nextsocks = nullptr;
  uint8_t auth = 0;
  ExtFn<tarvex_extpasswordauth_fn> extpasswordauth;
  ExtFn<tarvex_dynauth_fn> dynauth;
  ExtFn<tarvex_extdest_fn> extdest;
  std::list<Credential> logins;
  ExtFn<tarvex_shutdown_fn> shutdown;
  // TcpMap only: the balancers whose connections begin with a PROXY header,
  // and the version of the header sent to a destination connected directly
  // (0: none, 2).
  std::list<AddressRange> proxy_ranges;
  uint8_t sendproxy = 0;
  // The section's lines as read (after the preprocessor, tokens joined by
  // one blank), header included: what a re-read compares to keep a mapper.
  std::string section_text;
};

struct ExtEntry {
  std::string module;
  std::optional<std::string> args;
};

}  // namespace tarvex
