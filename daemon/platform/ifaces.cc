/*
 * Builds the interface list from getifaddrs and the route list from the kernel's text table. The
 * interfaces are needed first: the parser looks up a route's missing gateway among them by name,
 * and read_ipv4_routes derives the loopback networks from them. Parsing works on plain text, apart
 * from reading the file.
 */
#include "daemon/platform/ifaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace tarvex::platform {

namespace {

uint32_t addr_of(const sockaddr* sa) {
  return sa && sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr
                                        : 0;
}

// /proc/net/route prints each address as the hexadecimal value of the 32-bit
// word as it lies in memory, so the parsed number is already network order.
bool parse_hex_word(std::string_view text, uint32_t* out) {
  // Eight digits fill 32 bits, so the shift below loses none. On a little-endian host "0100007F"
  // becomes a word whose bytes in memory are 7F 00 00 01, that is 127.0.0.1.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

uint32_t interface_address(const std::vector<Ipv4Interface>& ifaces, std::string_view name) {
  // An interface with several addresses has several entries, and the first one wins. An unknown
  // name gives 0, which leaves the route's gateway at 0.
  for (const auto& i : ifaces)
    if (i.name == name) return i.addr_net;
  return 0;
}

}  // namespace

bool list_ipv4_interfaces(std::vector<Ipv4Interface>* out) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  // Cleared only once getifaddrs has succeeded; on failure the caller's list stays as it was.
  out->clear();
  for (const ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Interface i;
    i.name = a->ifa_name ? a->ifa_name : "";
    i.addr_net = addr_of(a->ifa_addr);
    i.mask_net = addr_of(a->ifa_netmask);
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr &&
        a->ifa_broadaddr->sa_family == AF_INET) {
      i.has_broadcast = true;
      i.broadcast_net = addr_of(a->ifa_broadaddr);
    }
    out->push_back(std::move(i));
  }
  return true;
}

bool parse_proc_net_route(std::string_view text, const std::vector<Ipv4Interface>& ifaces,
                          std::vector<Ipv4Route>* out) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line)) return false;  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // A line with fewer than eight fields is skipped, as is one with a bad address below; the
    // other routes still count.
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    Ipv4Route r;
    if (!parse_hex_word(dest, &r.dest_net) || !parse_hex_word(gw, &r.gateway_net) ||
        !parse_hex_word(mask, &r.mask_net))
      continue;
    if (r.gateway_net == 0) r.gateway_net = interface_address(ifaces, iface);
    // Appended without clearing first, so the caller decides whether earlier routes stay.
    out->push_back(r);
  }
  return true;
}

bool read_ipv4_routes(const std::vector<Ipv4Interface>& ifaces, std::vector<Ipv4Route>* out) {
  std::ifstream f("/proc/net/route");
  if (!f) return false;
  std::stringstream text;
  text << f.rdbuf();
  out->clear();
  if (!parse_proc_net_route(text.str(), ifaces, out)) return false;
  for (const auto& i : ifaces)
    if (i.loopback) out->push_back({i.addr_net & i.mask_net, i.addr_net, i.mask_net});
  return true;
}

}  // namespace tarvex::platform
