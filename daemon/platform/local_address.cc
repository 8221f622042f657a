// Datagrams received and answered on the local address they were sent to,
// for UDP sockets bound to the any-address.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "daemon/platform/net.h"

namespace tarvex::platform {

namespace {

int fail(int fd, int linux_errno) {
  if (is_cancelled(fd)) {
    set_sock_errno(kSockEINTR);
  } else {
    set_sock_errno_from_errno(linux_errno);
  }
  return -1;
}

// The local address of a datagram from its IP_PKTINFO, 0 for none. The
// system gives two: the header's destination, and the address it would
// answer from; they differ for a broadcast or multicast datagram, whose
// destination is no address to send from, and then it chooses.
uint32_t local_of(msghdr* m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    return info.ipi_addr.s_addr == info.ipi_spec_dst.s_addr ? info.ipi_addr.s_addr : 0;
  }
  return 0;
}

// One datagram as recvmsg and sendmsg take it: the peer's address, the
// bytes, and room for one IP_PKTINFO.
struct Message {
  Message(void* buf, size_t len, const sockaddr_in& to) : peer(to), iov{buf, len} {
    m.msg_name = &peer;
    m.msg_namelen = sizeof peer;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  sockaddr_in peer;
  iovec iov;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr m{};
};

}  // namespace

int sock_want_local_address(int fd) { return sock_setsockopt_int(fd, IPPROTO_IP, IP_PKTINFO, 1); }

ssize_t sock_recvfrom_local(int fd, void* buf, size_t len, sockaddr_in* from, uint32_t* local) {
  for (;;) {
    Message msg(buf, len, sockaddr_in{});
    ssize_t n = recvmsg(fd, &msg.m, 0);
    if (n >= 0) {
      // An empty datagram is legal, but after a cancel recvmsg also gives 0.
      if (n == 0 && is_cancelled(fd)) return fail(fd, 0);
      if (from) *from = msg.peer;
      *local = local_of(&msg.m);
      return n;
    }
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

ssize_t sock_sendto_from(int fd, const void* buf, size_t len, const sockaddr_in& to,
                         uint32_t local) {
  if (local == 0) return sock_sendto(fd, buf, len, to);
  Message msg(const_cast<void*>(buf), len, to);
  cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = 0;  // the route chooses the interface
  info.ipi_spec_dst.s_addr = local;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  for (;;) {
    ssize_t n = sendmsg(fd, &msg.m, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

}  // namespace tarvex::platform
