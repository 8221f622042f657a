// Receiving with a time-out, SOCKS replies, SOCKS5 address fields and the
// SOCKS5 UDP request header.
#include "daemon/session/wire_io.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/resolve.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

bool condition_holds(const uint8_t* fresh, int count, int total, int wanted, uint8_t terminator) {
  if (wanted >= 0) return total >= wanted;
  return std::memchr(fresh, terminator, static_cast<size_t>(count)) != nullptr;
}

// The limit of the next wait: timeout_ms, cut to what is left before the
// deadline; 0 once it has passed.
int wait_limit(int timeout_ms, WireDeadline deadline) {
  if (!deadline) return timeout_ms;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  int left_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
  return timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
}

}  // namespace

int recv_until(const ClientRecord* client, int socket, int timeout_ms, uint8_t* buf, int capacity,
               int wanted, uint8_t terminator, WireDeadline deadline) {
  log_message(kLogStep, client, "Requesting %d bytes or %x char\n", wanted, terminator);
  int total = 0;
  for (;;) {
    // A full buffer cannot take the rest of the message.
    if (total >= capacity) return -1;
    bool ready = false;
    int rc = platform::wait_readable({&socket, 1}, wait_limit(timeout_ms, deadline), {&ready, 1});
    if (rc < 0) {
      log_message(failed_wait_level(), client, "select() error %s", last_socket_error_text());
      return -1;
    }
    if (rc == 0) {
      log_message(kLogSocket, client, "timeout waiting data for/from client\n");
      return -1;
    }
    ssize_t n = platform::sock_recv(socket, buf + total, static_cast<size_t>(capacity - total));
    if (n < 0) {
      log_message(kLogSocket, client, "recv() error %s\n", last_socket_error_text());
      return -1;
    }
    if (n == 0) {
      log_message(kLogNotable, client, "Peer broke connection\n");
      return -1;
    }
    int count = static_cast<int>(n);
    if (condition_holds(buf + total, count, total + count, wanted, terminator)) {
      return total + count;
    }
    total += count;
    log_message(kLogStep, client, "Received %d bytes / %d total\n", count, total);
  }
}

wire::Address wire_address(const platform::Endpoint& e) {
  if (!e.is_ipv6()) return wire::ipv4_address(e.ipv4_net(), e.port_net());
  wire::Address a;
  a.type = wire::AddressType::kIpv6;
  a.ipv6 = e.ipv6_bytes();
  a.port = e.port_net();
  return a;
}

int send_socks_reply(ClientRecord& client, int socket, const platform::Endpoint& addr, uint8_t code,
                     uint8_t version) {
  std::array<uint8_t, 22> out{};
  size_t length = 0;
  if (version == version_byte(SocksVersion::k5)) {
    length = wire::encode_socks5(code, wire_address(addr), out);
  } else if (version == version_byte(SocksVersion::k4)) {
    auto reply = wire::encode_socks4_reply(code, addr.port_net(), addr.ipv4_net());
    length = std::copy(reply.begin(), reply.end(), out.begin()) - out.begin();
  } else {
    return 1;
  }
  if (platform::sock_send(socket, out.data(), length) < 0) {
    log_message(kLogSocket, &client, "send() error %s\n", last_socket_error_text());
    return 1;
  }
  return 0;
}

namespace {

// An IPv6 address of a request, with the client's ipv6 on.
uint8_t ipv6_address(const ClientRecord* client, const wire::Address& field,
                     platform::Endpoint* addr) {
  *addr = platform::Endpoint::ipv6(field.ipv6, field.port);
  char text[platform::kEndpointTextSize];
  // A link-local address is reachable only through the interface it is
  // meant for, which the request cannot name.
  if (addr->is_ipv6() && platform::ipv6_link_local(field.ipv6)) {
    log_message(kLogSocks, client, "IPv6 Adress %s is link-local and names no interface\n",
                platform::address_text(*addr, text));
    return kReplyHostUnreachable;
  }
  if (log_wanted(kLogDetail)) {
    log_message(kLogDetail, client, "IPv6 Adress: %s:%d\n", platform::host_text(*addr, text),
                platform::port_of(*addr));
  }
  return kReplySucceeded;
}

uint8_t name_address(const ClientRecord* client, const wire::Address& field,
                     platform::Endpoint* addr, std::vector<platform::Endpoint>* more) {
  std::string name(field.name);
  // A lookup would read the name only up to the NUL: another host.
  if (name.find('\0') != std::string::npos) {
    log_message(kLogSocks, client, "Host name with a NUL byte refused: '%s'\n", name.c_str());
    return kReplyHostUnreachable;
  }
  std::vector<platform::Endpoint> found = platform::resolve_addresses(name, client && client->ipv6);
  if (found.empty()) {
    log_message(kLogSocket, client, "Can't determine inet address of '%s'\n", name.c_str());
    return kReplyHostUnreachable;
  }
  for (platform::Endpoint& e : found) e.set_port_net(field.port);
  *addr = found.front();
  char text[platform::kEndpointTextSize];
  log_message(kLogDetail, client, "Adress: %s (%s:%d)\n", name.c_str(),
              platform::host_text(*addr, text), platform::port_of(*addr));
  if (more) more->assign(found.begin() + 1, found.end());
  return kReplySucceeded;
}

}  // namespace

uint8_t parse_socks_address(const ClientRecord* client, const wire::Address& field,
                            platform::Endpoint* addr, std::vector<platform::Endpoint>* more) {
  char dotted[16];
  if (more) more->clear();
  switch (field.type) {
    case wire::AddressType::kIpv4:
      *addr = platform::Endpoint::ipv4(field.ipv4, field.port);
      // Every request comes by here: its dotted address only when logged.
      if (log_wanted(kLogDetail)) {
        log_message(kLogDetail, client, "IPv4 Adress: %s:%d\n",
                    platform::ipv4_text(field.ipv4, dotted), platform::port_of(*addr));
      }
      return kReplySucceeded;
    case wire::AddressType::kName:
      return name_address(client, field, addr, more);
    case wire::AddressType::kIpv6:
      if (client && client->ipv6) return ipv6_address(client, field, addr);
      log_message(kLogSocks, client, "IPv6 Adress format - Not Supported\n");
      return kReplyAddressNotSupported;
    default:
      log_message(kLogSocks, client, "Unknown Adress format\n");
      return kReplyAddressNotSupported;
  }
}

namespace {

// A wrapped datagram stays within kClientBufferSize, the smallest buffer any
// caller wraps in.
int wrap_udp(uint8_t* buf, int* length, const platform::Endpoint& addr) {
  if (*length < 0) return 1;
  const size_t n =
      wire::wrap_udp_datagram(wire_address(addr), {buf, static_cast<size_t>(kClientBufferSize)},
                              static_cast<size_t>(*length));
  if (n == 0) return 1;
  *length = static_cast<int>(n);
  return 0;
}

int unwrap_udp(const ClientRecord* client, uint8_t* buf, int* length, platform::Endpoint* addr) {
  if (*length < 0) return 1;
  size_t len = static_cast<size_t>(*length);
  wire::UdpHeader header;
  wire::Parse p = wire::decode_udp_header({buf, len}, &header);
  if (len < 4 || p.is_malformed()) return 1;
  // Fragmented datagrams are not supported.
  if (header.fragment != 0) return 1;
  // An unsupported type is named in the log however short its address.
  wire::AddressType type = header.address.type;
  const bool ipv6 = client && client->ipv6 && type == wire::AddressType::kIpv6;
  if (type != wire::AddressType::kIpv4 && type != wire::AddressType::kName && !ipv6) {
    (void)parse_socks_address(client, header.address, addr);
    return 1;
  }
  if (!p.is_done()) return 1;
  if (parse_socks_address(client, header.address, addr) != 0) return 1;
  std::memmove(buf, buf + p.size, len - p.size);
  *length = static_cast<int>(len - p.size);
  return 0;
}

}  // namespace

int socks5_udp_header(const ClientRecord* client, uint8_t* buf, int* length,
                      platform::Endpoint* addr, UdpHeaderDirection dir) {
  if (dir == kUdpWrap) return wrap_udp(buf, length, *addr);
  return unwrap_udp(client, buf, length, addr);
}

int socks5_udp_header(ClientRecord& client, int* length, platform::Endpoint* addr,
                      UdpHeaderDirection dir) {
  if (!client.buffer) return 1;
  return socks5_udp_header(&client, client.buffer.get(), length, addr, dir);
}

}  // namespace tarvex
