// The SOCKS5 UDP request header: any datagram unwrapped, and any payload
// wrapped and unwrapped again.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "daemon/log/log.h"
#include "daemon/session/client_record.h"
#include "daemon/session/wire_io.h"
#include "fuzz/check.h"
#include "fuzz/sandbox.h"

namespace {

using tarvex::kClientBufferSize;

void check_unwrap(const uint8_t* data, int size) {
  // Exactly the datagram's bytes: a read past them is a fault.
  std::vector<uint8_t> buf(data, data + size);
  int length = size;
  tarvex::platform::Endpoint addr;
  if (tarvex::socks5_udp_header(nullptr, buf.data(), &length, &addr, tarvex::kUdpUnwrap) != 0) {
    FUZZ_CHECK(length == size);
    return;
  }
  const int header = size - length;
  FUZZ_CHECK(data[0] == 0 && data[1] == 0 && data[2] == 0);
  FUZZ_CHECK((data[3] == 1 && header == 10) || (data[3] == 3 && header == 7 + data[4]));
  FUZZ_CHECK(std::memcmp(buf.data(), data + header, length) == 0);
  FUZZ_CHECK(addr.is_ipv4());
  const uint16_t port = addr.port_net();
  FUZZ_CHECK(std::memcmp(&port, data + header - 2, 2) == 0);
  const uint32_t ip = addr.ipv4_net();
  if (data[3] == 1) FUZZ_CHECK(std::memcmp(&ip, data + 4, 4) == 0);
}

void check_wrap(const uint8_t* data, int size) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (size >= 6) {
    std::memcpy(&ip, data, 4);
    std::memcpy(&port, data + 4, 2);
  }
  tarvex::platform::Endpoint to = tarvex::platform::Endpoint::ipv4(ip, port);
  std::vector<uint8_t> buf(size + 10);
  std::memcpy(buf.data(), data, size);
  int length = size;
  const int rc = tarvex::socks5_udp_header(nullptr, buf.data(), &length, &to, tarvex::kUdpWrap);
  if (size > kClientBufferSize - 10) {
    FUZZ_CHECK(rc == 1 && length == size);
    return;
  }
  FUZZ_CHECK(rc == 0 && length == size + 10);
  const uint8_t head[4] = {0, 0, 0, 1};
  FUZZ_CHECK(std::memcmp(buf.data(), head, 4) == 0);
  tarvex::platform::Endpoint from;
  FUZZ_CHECK(tarvex::socks5_udp_header(nullptr, buf.data(), &length, &from, tarvex::kUdpUnwrap) ==
             0);
  FUZZ_CHECK(length == size && std::memcmp(buf.data(), data, size) == 0);
  FUZZ_CHECK(from == to);
}

// The same for a client with ipv6 on, which takes address type 4 too: an
// IPv4-mapped address comes out as the IPv4 one.
void check_unwrap_ipv6(const uint8_t* data, int size) {
  static tarvex::ClientRecord client;
  client.ipv6 = true;
  std::vector<uint8_t> buf(data, data + size);
  int length = size;
  tarvex::platform::Endpoint addr;
  if (tarvex::socks5_udp_header(&client, buf.data(), &length, &addr, tarvex::kUdpUnwrap) != 0) {
    FUZZ_CHECK(length == size);
    return;
  }
  const int header = size - length;
  FUZZ_CHECK((data[3] == 1 && header == 10) || (data[3] == 3 && header == 7 + data[4]) ||
             (data[3] == 4 && header == 22));
  FUZZ_CHECK(std::memcmp(buf.data(), data + header, length) == 0);
  const uint16_t port = addr.port_net();
  FUZZ_CHECK(std::memcmp(&port, data + header - 2, 2) == 0);
  if (data[3] == 4 && addr.is_ipv6()) {
    const tarvex::platform::Ipv6Bytes bytes = addr.ipv6_bytes();
    FUZZ_CHECK(std::memcmp(bytes.data(), data + 4, 16) == 0);
  }
  if (data[3] == 4 && addr.is_ipv4()) {
    const uint32_t ip = addr.ipv4_net();
    FUZZ_CHECK(std::memcmp(&ip, data + 16, 4) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::log_set_main_file("/dev/null");  // messages are made, and go nowhere
  tarvex::log_set_threshold(10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kClientBufferSize)) return 0;  // no datagram is larger
  Confined confined;
  check_unwrap(data, static_cast<int>(size));
  check_unwrap_ipv6(data, static_cast<int>(size));
  check_wrap(data, static_cast<int>(size));
  return 0;
}
