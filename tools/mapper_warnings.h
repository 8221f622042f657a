// What tarvex-check says about mappers that read cleanly but will not do
// what their author probably meant.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "daemon/config/reader.h"

namespace tarvex::check {

inline std::string mapper_name(const MapperEntry& m) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &m.bind_addr.sin_addr, text, sizeof text);
  return std::string(m.is_tcp ? "TcpMap " : "UdpMap ") + text + ":" +
         std::to_string(ntohs(m.bind_addr.sin_port));
}

// One line per surprise of one mapper.
inline std::vector<std::string> mapper_entry_warnings(const MapperEntry& m) {
  std::vector<std::string> out;
  const std::string name = mapper_name(m);
  if (m.bind_addr.sin_port == 0) out.push_back(name + ": no bind port, the mapper is not started");
  if (m.ip_ranges.empty() && m.ip_names.empty())
    out.push_back(name + ": no ip line, the mapper admits no client");
  for (const DestGroup& g : m.dest_groups) {
    if (g.dests.empty()) {
      out.push_back(name + ": a dest line without ips, its clients are closed");
      // One warning per mapper is enough, however many groups are empty.
      break;
    }
  }
  // Only a negative timeout counts as none; 0 gives no warning.
  if (m.is_tcp && m.auth != 0 && m.timeout < 0)
    out.push_back(name +
                  ": auth without timeout, a silent client waits in the login without limit");
  if (m.is_tcp && m.timeout < 0) {
    for (const DestGroup& g : m.dest_groups) {
      if (g.dests.size() > 1) {
        out.push_back(name +
                      ": several destinations without timeout, a host that drops connection "
                      "attempts holds each client for the system's connect time before the next "
                      "is tried");
        break;
      }
    }
  }
  if (m.is_tcp && m.auth == 2 && m.logins.empty() && !m.extpasswordauth)
    out.push_back(name + ": auth 2 without logins or extpasswordauth, every login is refused");
  if (!m.is_tcp && m.timeout < 0)
    out.push_back(name + ": no timeout, every sender keeps its client until the next re-read");
  // Without nextsocks the test stops before the pointer is used. SOCKS4 has no UDP relaying, so
  // only a SOCKS5 server can pass datagrams on.
  if (!m.is_tcp && m.nextsocks && m.nextsocks->server_kind != kServerSocks5)
    out.push_back(name + ": nextsocks is not a socks5 server, no datagram can pass");
  return out;
}

}  // namespace tarvex::check
