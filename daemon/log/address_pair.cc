// The "a.b.c.d:port -> e.f.g.h:port" text of two socket addresses.
// An IPv6 one is written "[addr]:port".
#include <cstdio>

#include "daemon/log/log.h"

namespace tarvex {

char* format_address_pair(const platform::Endpoint& first, const platform::Endpoint& second,
                          char* buf) {
  char a[platform::kEndpointTextSize];
  char b[platform::kEndpointTextSize];
  std::snprintf(buf, kAddressPairSize, "%s:%d -> %s:%d", platform::host_text(first, a),
                static_cast<int>(first.port()), platform::host_text(second, b),
                static_cast<int>(second.port()));
  return buf;
}

}  // namespace tarvex
