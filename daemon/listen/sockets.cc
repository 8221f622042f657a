// The two socket helpers every listener and UDP relay uses.
#include "daemon/listen/sockets.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "daemon/log/log.h"
#include "daemon/platform/net.h"
#include "daemon/session/client_log.h"
#include "daemon/session/client_record.h"
#include "daemon/wire/wire_types.h"

namespace tarvex {

namespace {

// An IPv6 socket takes IPv6 only (unless dual), set here and never left to
// the system's net.ipv6.bindv6only: an IPv4 client then always comes by an
// IPv4 socket, and its log lines stay as they are. 0 or -1.
int family_options(int fd, const platform::Endpoint& addr, bool quiet, bool dual = false) {
  if (!addr.is_ipv6() || platform::sock_ipv6_only(fd, !dual) == 0) return 0;
  if (!quiet) log_message(kLogSocket, nullptr, "setsockopt() error %s\n", last_socket_error_text());
  int code = platform::sock_errno();
  platform::sock_close(fd);
  platform::set_sock_errno(code);
  return -1;
}

int listening_socket(const platform::Endpoint& addr, bool quiet) {
  int fd = platform::sock_socket(addr.is_ipv6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    if (!quiet) log_message(kLogSocket, nullptr, "Socket(): %s\n", last_socket_error_text());
    return -1;
  }
  // Without the option a restart may find the port still held; the bind
  // then says so.
  if (platform::sock_setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 && !quiet)
    log_message(kLogStep, nullptr, "setsockopt() error %s\n", last_socket_error_text());
  if (family_options(fd, addr, quiet) != 0) return -1;
  char dotted[platform::kEndpointTextSize];
  if (!quiet)
    log_message(kLogStep, nullptr, "Binding to %s:%d\n", platform::host_text(addr, dotted),
                addr.port());
  if (platform::sock_bind(fd, addr) != 0) {
    if (!quiet) log_message(kLogSocket, nullptr, "Bind(): %s\n", last_socket_error_text());
    int code = platform::sock_errno();
    platform::sock_close(fd);
    platform::set_sock_errno(code);
    return -1;
  }
  // A queue of 5, as small systems once had, makes Linux drop the SYNs of a
  // burst of connects: those clients stall for a second before they retry.
  // 128 still overflowed with 256 clients connecting at once; the kernel caps
  // the queue at net.core.somaxconn (4096 by default).
  constexpr int kBacklog = SOMAXCONN;
  if (platform::sock_listen(fd, kBacklog) != 0) {
    if (!quiet) log_message(kLogSocket, nullptr, "Listen(): %s\n", last_socket_error_text());
    int code = platform::sock_errno();
    platform::sock_close(fd);
    platform::set_sock_errno(code);
    return -1;
  }
  return fd;
}

int udp_socket(const platform::Endpoint& addr, bool quiet, bool dual = false) {
  const int family = addr.is_ipv6() ? AF_INET6 : AF_INET;
  int fd = quiet ? platform::sock_socket(family, SOCK_DGRAM, 0)
                 : open_socket(nullptr, SOCK_DGRAM,
                               "Failed to create socket for udp: socket() error: %s\n", family);
  if (fd < 0) return -1;
  if (family_options(fd, addr, quiet, dual) != 0) return -1;
  // A datagram queued before the option is set comes without the address it
  // was sent to, and would be answered from the one the system chooses. A
  // failure here is logged where the option is asked for again, by its user.
  if (addr.address_is_zero() && addr.port_net() != 0)
    (void)platform::sock_want_local_address(fd, addr.family());
  if (platform::sock_bind(fd, addr) != 0) {
    if (!quiet)
      log_message(kLogSocket, nullptr, "Failed to bind socket: bind() error: %s\n",
                  last_socket_error_text());
    int code = platform::sock_errno();
    platform::sock_close(fd);
    platform::set_sock_errno(code);
    return -1;
  }
  return fd;
}

}  // namespace

int open_listening_socket(const platform::Endpoint& addr) { return listening_socket(addr, false); }

int try_listening_socket(const platform::Endpoint& addr) { return listening_socket(addr, true); }

int open_socket(const ClientRecord* client, int type, const char* failure_format, int family) {
  int fd = platform::sock_socket(family, type, 0);
  if (fd < 0) {
    log_socket_failure(client, failure_format);
  } else {
    socket_made();
  }
  return fd;
}

int open_udp_socket(const platform::Endpoint& addr) { return udp_socket(addr, false); }

int try_udp_socket(const platform::Endpoint& addr) { return udp_socket(addr, true); }

// Linux reports on accept the pending network errors of the connection being
// taken, and running out of descriptors or memory; neither says anything about
// the listening socket, and ending the listener for them would leave the
// daemon running without its service. A cancel, or a fault of the socket
// itself, ends the listener.
AcceptFailure classify_accept_failure(int listener) {
  if (platform::is_cancelled(listener)) return AcceptFailure::kEnd;
  int code = platform::sock_errno();
  for (int e : {ECONNABORTED, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
                EOPNOTSUPP, ENETUNREACH, EPERM}) {
    if (code == platform::bsd_socket_error(e)) return AcceptFailure::kRetry;
  }
  return for_want_of_resources(code) ? AcceptFailure::kPauseAndRetry : AcceptFailure::kEnd;
}

bool accept_goes_on(int listener, Shortage& shortage, bool* report) {
  AcceptFailure failure = classify_accept_failure(listener);
  *report = true;
  // The connection stays queued until a descriptor comes free; the pause
  // keeps the loop from spinning meanwhile, and the shortage is told once.
  if (failure == AcceptFailure::kPauseAndRetry) {
    *report = shortage.failed();
    std::this_thread::sleep_for(shortage.pause());
  }
  return failure != AcceptFailure::kEnd;
}

int local_address(const ClientRecord& client, int fd, platform::Endpoint* addr) {
  if (platform::sock_getsockname(fd, addr) != 0) {
    log_message(kLogSocket, &client, "getsockname() error: %s\n", last_socket_error_text());
    return 1;
  }
  return 0;
}

uint8_t open_association_sockets(ClientRecord& client, platform::Endpoint* reported) {
  platform::Endpoint local{};
  if (local_address(client, client.client_socket, &local) != 0) return kReplyGeneralFailure;
  // Datagrams for the association are taken only on the address the client
  // reached us at, not on every interface.
  local.set_port_net(0);
  client.set_socket(client.udp_socket, open_udp_socket(local));
  if (client.udp_socket < 0) return kReplyGeneralFailure;
  // Peers may be anywhere: their socket leaves by whatever address routes
  // there. With ipv6 it is an IPv6 socket that takes IPv4 too (as ::ffff:
  // addresses, which the endpoints make IPv4 again): one socket for peers
  // of both families.
  client.set_socket(client.peer_udp_socket,
                    client.ipv6 ? udp_socket(platform::Endpoint::ipv6({}, 0), false, true)
                                : open_udp_socket(platform::Endpoint::ipv4(0, 0)));
  if (client.peer_udp_socket < 0) return kReplyGeneralFailure;
  if (local_address(client, client.udp_socket, reported) != 0) return kReplyGeneralFailure;
  return kReplySucceeded;
}

uint8_t connect_error_code(int sock_error) {
  switch (sock_error) {
    case platform::kSockEADDRNOTAVAIL:
      return kReplyHostUnreachable;
    case platform::kSockENETUNREACH:
      return kReplyNetworkUnreachable;
    case platform::kSockETIMEDOUT:
      return kReplyTimedOut;
    case platform::kSockECONNREFUSED:
      return kReplyRefused;
    default:
      return kReplyGeneralFailure;
  }
}

int connect_limit_ms(const ClientRecord& client) {
  const bool mapper = client.own().kind == kKindTcpMap || client.own().kind == kKindUdpMap;
  return mapper ? client.timeout_ms : -1;
}

}  // namespace tarvex
