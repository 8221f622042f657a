// Receiving with a time-out, SOCKS replies, SOCKS5 address fields and the
// SOCKS5 UDP request header.
#include "daemon/session/wire.h"

#include <cstring>
#include <string>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/platform/resolve.h"
#include "daemon/session/client_record.h"

namespace tarvex {

namespace {

// With wanted at 0 or more the running total decides and terminator is ignored. A negative wanted
// looks for the terminator, and in the fresh bytes alone, because earlier rounds have already
// searched the ones before them.
bool condition_holds(const uint8_t* fresh, int count, int total, int wanted, uint8_t terminator) {
  if (wanted >= 0) return total >= wanted;
  return std::memchr(fresh, terminator, static_cast<size_t>(count)) != nullptr;
}

}  // namespace

int recv_until(const ClientRecord* client, int socket, int timeout_ms, uint8_t* buf, int capacity,
               int wanted, uint8_t terminator) {
  log_message(6, client, "Requesting %d bytes or %x char\n", wanted, terminator);
  int total = 0;
  for (;;) {
    // A full buffer cannot take the rest of the message.
    if (total >= capacity) return -1;
    bool ready = false;
    int rc = platform::wait_readable({&socket, 1}, timeout_ms, {&ready, 1});
    if (rc < 0) {
      log_message(kLogSocket, client, "select() error %s", last_socket_error_text());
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
      log_message(4, client, "Peer broke connection\n");
      return -1;
    }
    int count = static_cast<int>(n);
    if (condition_holds(buf + total, count, total + count, wanted, terminator)) {
      return total + count;
    }
    total += count;
    log_message(6, client, "Received %d bytes / %d total\n", count, total);
  }
}

int send_socks_reply(ClientRecord& client, int socket, sockaddr_in addr, uint8_t code,
                     uint8_t version) {
  uint8_t local[10];
  uint8_t* out = client.buffer && client.buffer_size >= 10 ? client.buffer.get() : local;
  size_t length = 0;
  if (version == 5) {
    out[0] = 5;
    out[1] = code;
    out[2] = 0;
    out[3] = 1;
    std::memcpy(out + 4, &addr.sin_addr.s_addr, 4);
    std::memcpy(out + 8, &addr.sin_port, 2);
    length = 10;
  } else if (version == 4) {
    out[0] = 0;
    out[1] = code;
    std::memcpy(out + 2, &addr.sin_port, 2);
    std::memcpy(out + 4, &addr.sin_addr.s_addr, 4);
    length = 8;
  } else {
    return 1;
  }
  if (platform::sock_send(socket, out, length) < 0) {
    log_message(kLogSocket, &client, "send() error %s\n", last_socket_error_text());
    return 1;
  }
  return 0;
}

uint8_t parse_socks_address(const ClientRecord* client, uint8_t type, const uint8_t* field,
                            int avail, sockaddr_in* addr) {
  char dotted[16];
  if (type == 1) {
    if (avail < 6) {
      log_message(kLogSocks, client, "Address field cut short\n");
      return 1;
    }
    std::memcpy(&addr->sin_addr.s_addr, field, 4);
    std::memcpy(&addr->sin_port, field + 4, 2);
    addr->sin_family = AF_INET;
    log_message(3, client, "IPv4 Adress: %s:%d\n",
                platform::ipv4_text(addr->sin_addr.s_addr, dotted), platform::port_of(*addr));
    return 0;
  }
  if (type == 3) {
    int n = avail >= 1 ? field[0] : 0;
    if (avail < 1 || avail < n + 3) {
      log_message(kLogSocks, client, "Address field cut short\n");
      return 1;
    }
    std::string name(reinterpret_cast<const char*>(field + 1), static_cast<size_t>(n));
    // The name ends at its first NUL, as a C text would.
    name.resize(std::strlen(name.c_str()));
    uint32_t resolved = 0;
    if (!platform::resolve_ipv4(name, &resolved)) {
      log_message(kLogSocket, client, "Can't determine inet address of '%s'\n", name.c_str());
      return 4;
    }
    addr->sin_addr.s_addr = resolved;
    std::memcpy(&addr->sin_port, field + 1 + n, 2);
    addr->sin_family = AF_INET;
    log_message(3, client, "Adress: %s (%s:%d)\n", name.c_str(),
                platform::ipv4_text(resolved, dotted), platform::port_of(*addr));
    return 0;
  }
  if (type == 4) {
    log_message(kLogSocks, client, "IPv6 Adress format - Not Supported\n");
    return 8;
  }
  log_message(kLogSocks, client, "Unknown Adress format\n");
  return 8;
}

namespace {

constexpr int kUdpWrapLimit = kClientBufferSize - 10;

int wrap_udp(uint8_t* buf, int* length, const sockaddr_in& addr) {
  if (*length > kUdpWrapLimit || *length < 0) return 1;
  std::memmove(buf + 10, buf, static_cast<size_t>(*length));
  buf[0] = 0;
  buf[1] = 0;
  buf[2] = 0;
  buf[3] = 1;
  std::memcpy(buf + 4, &addr.sin_addr.s_addr, 4);
  std::memcpy(buf + 8, &addr.sin_port, 2);
  *length += 10;
  return 0;
}

int unwrap_udp(const ClientRecord* client, uint8_t* buf, int* length, sockaddr_in* addr) {
  int len = *length;
  if (len < 4) return 1;
  // Fragmented datagrams are not supported.
  if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0) return 1;
  int header = 0;
  if (buf[3] == 1) {
    header = 10;
  } else if (buf[3] == 3) {
    if (len < 5) return 1;
    header = 7 + buf[4];
  }
  if (header != 0 && len < header) return 1;
  if (parse_socks_address(client, buf[3], buf + 4, len - 4, addr) != 0) return 1;
  std::memmove(buf, buf + header, static_cast<size_t>(len - header));
  *length = len - header;
  return 0;
}

}  // namespace

// Returns 0 when done and 1 when the datagram can't be used. Wrapping reads addr; unwrapping fills
// it with the address found in the header.
int socks5_udp_header(const ClientRecord* client, uint8_t* buf, int* length, sockaddr_in* addr,
                      UdpHeaderDirection dir) {
  if (dir == kUdpWrap) return wrap_udp(buf, length, *addr);
  return unwrap_udp(client, buf, length, addr);
}

int socks5_udp_header(ClientRecord& client, int* length, sockaddr_in* addr,
                      UdpHeaderDirection dir) {
  // A record may be without its buffer: the TCP relay, for one, gives it back while quiet.
  if (!client.buffer) return 1;
  return socks5_udp_header(&client, client.buffer.get(), length, addr, dir);
}

}  // namespace tarvex
