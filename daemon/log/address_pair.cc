// The "a.b.c.d:port -> e.f.g.h:port" text of two socket addresses.
#include <cstdio>

#include "daemon/log/log.h"

namespace tarvex {

// The longest result is two addresses of 21 characters each and the 4 of the arrow, 46 in all, so
// with its terminator it fits kAddressPairSize.
char* format_address_pair(const sockaddr_in& first, const sockaddr_in& second, char* buf) {
  // The address is stored in network byte order, so its bytes in memory read a, b, c, d on any
  // host; only the ports need ntohs.
  const auto* a = reinterpret_cast<const uint8_t*>(&first.sin_addr.s_addr);
  const auto* b = reinterpret_cast<const uint8_t*>(&second.sin_addr.s_addr);
  std::snprintf(buf, kAddressPairSize, "%d.%d.%d.%d:%d -> %d.%d.%d.%d:%d", a[0], a[1], a[2], a[3],
                static_cast<int>(ntohs(first.sin_port)), b[0], b[1], b[2], b[3],
                static_cast<int>(ntohs(second.sin_port)));
  return buf;
}

}  // namespace tarvex
