// The running configuration. A load builds a whole new generation and
// publishes it at once; clients hold references into the generation they
// started with (aliasing shared pointers), which keeps it alive until they end.
#pragma once

#include <chrono>
#include <list>
#include <memory>

#include "daemon/config/model.h"

namespace tarvex {

// Running values of the Global settings that services read.
struct RunningGlobals {
  platform::Endpoint bind_address = platform::Endpoint::ipv4(0, 0);  // port 0 here
  uint16_t bind_port = 1080;
  std::vector<platform::Endpoint> bind_more;  // with their ports
  platform::Endpoint control_address = platform::Endpoint::ipv4(0, 0);
  uint16_t control_port = 0;
  int32_t loglevel = 2;
  int32_t maxusers = -1;
  int32_t timeout = 30000;
  std::optional<std::string> controllogin;
  std::optional<Digest33> control_digest;
  std::optional<SecretBytes> rsa_key;
  std::list<AddressRange> control_ranges;
  std::list<HostPattern> control_names;
  int32_t initordinal = -1;
  RereadFailure rereadfailure = RereadFailure::kExit;

  bool keepmappers = false;
  int32_t fintimeout = 60000;  // milliseconds
  int32_t keepalive = 0;       // seconds; 0: off
  int32_t parkidle = 0;        // milliseconds; 0: off
  std::list<AddressRange> proxy_ranges;
  std::list<AddressRange> controlproxy_ranges;
  bool ipv6 = false;
};

struct Generation {
  RunningGlobals globals;
  std::list<AuthMethod> auth_methods;  // built-in 0, built-in 2, then the Auth lines
  std::list<SocksServer> servers;
  std::list<UserEntry> users;      // file order
  std::list<MapperEntry> mappers;  // reverse file order
  // When the load that made it put it in force.
  std::chrono::system_clock::time_point loaded_at{};
};

// The generation in force (never null: an empty one before the first load).
std::shared_ptr<const Generation> current_generation();
// Publishes a new generation; returns the previous one.
std::shared_ptr<const Generation> publish_generation(std::shared_ptr<const Generation> next);

// A reference to an entry that keeps alive whatever owner holds (a generation,
// or another pinned entry of the same generation).
template <class T, class Owner>
std::shared_ptr<const T> pin(const std::shared_ptr<Owner>& owner, const T* entry) {
  return entry ? std::shared_ptr<const T>(owner, entry) : nullptr;
}

}  // namespace tarvex
