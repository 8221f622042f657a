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

int listening_socket(uint32_t addr_net, uint16_t port_net, bool quiet) {
  int fd = platform::sock_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    if (!quiet) log_message(kLogSocket, nullptr, "Socket(): %s\n", last_socket_error_text());
    return -1;
  }
  // Without the option a restart may find the port still held; the bind
  // then says so.
  if (platform::sock_setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 && !quiet)
    log_message(kLogStep, nullptr, "setsockopt() error %s\n", last_socket_error_text());
  char dotted[16];
  if (!quiet)
    log_message(kLogStep, nullptr, "Binding to %s:%d\n", platform::ipv4_text(addr_net, dotted),
                ntohs(port_net));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = addr_net;
  addr.sin_port = port_net;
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

int udp_socket(uint32_t addr_net, uint16_t port_net, bool quiet) {
  int fd = quiet ? platform::sock_socket(AF_INET, SOCK_DGRAM, 0)
                 : open_socket(nullptr, SOCK_DGRAM,
                               "Failed to create socket for udp: socket() error: %s\n");
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = addr_net;
  addr.sin_port = port_net;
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

int open_listening_socket(uint32_t addr_net, uint16_t port_net) {
  return listening_socket(addr_net, port_net, false);
}

int try_listening_socket(uint32_t addr_net, uint16_t port_net) {
  return listening_socket(addr_net, port_net, true);
}

int open_socket(const ClientRecord* client, int type, const char* failure_format) {
  int fd = platform::sock_socket(AF_INET, type, 0);
  if (fd < 0) {
    log_socket_failure(client, failure_format);
  } else {
    socket_made();
  }
  return fd;
}

int open_udp_socket(uint32_t addr_net, uint16_t port_net) {
  return udp_socket(addr_net, port_net, false);
}

int try_udp_socket(uint32_t addr_net, uint16_t port_net) {
  return udp_socket(addr_net, port_net, true);
}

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

int local_address(const ClientRecord& client, int fd, sockaddr_in* addr) {
  if (platform::sock_getsockname(fd, addr) != 0) {
    log_message(kLogSocket, &client, "getsockname() error: %s\n", last_socket_error_text());
    return 1;
  }
  return 0;
}

uint8_t open_association_sockets(ClientRecord& client, sockaddr_in* reported) {
  sockaddr_in local{};
  if (local_address(client, client.client_socket, &local) != 0) return kReplyGeneralFailure;
  // Datagrams for the association are taken only on the address the client
  // reached us at, not on every interface.
  client.set_socket(client.udp_socket, open_udp_socket(local.sin_addr.s_addr, 0));
  if (client.udp_socket < 0) return kReplyGeneralFailure;
  // Peers may be anywhere: their socket leaves by whatever address routes there.
  client.set_socket(client.peer_udp_socket, open_udp_socket(0, 0));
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
