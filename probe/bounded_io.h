// The probe's network calls: each wait is bounded, and a failure leaves a
// reason an administrator can read.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace probe {

// A mapper answers its login exchange at once; a peer that has not answered
// or accepted within this many seconds never will, and the probe must not
// hang on it.
constexpr int kWaitSeconds = 5;

// The IPv4 address of a dotted address or a host name (its first address).
// false with *why filled when the name does not resolve.
bool resolve_ipv4(const char* host, in_addr* out, std::string* why);

// An IPv6 address as written ("::1", or "[::1]"); false for any other text.
bool parse_ipv6(const char* host, in6_addr* out);

// Connects fd to the socket address to (len bytes), waiting at most
// kWaitSeconds. 0 or -1 with *why filled.
int connect_bounded(int fd, const sockaddr* to, socklen_t len, std::string* why);

// One receive after waiting at most kWaitSeconds for data: the count, 0 when
// the peer closed, -1 with *why filled on an error or when the time ran out.
ssize_t recv_bounded(int fd, uint8_t* buffer, size_t size, std::string* why);

// Why a send of `wanted` bytes that returned n failed.
std::string send_failure(ssize_t n, size_t wanted, int error);

}  // namespace probe
