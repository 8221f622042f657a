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

// The local address of a datagram from its IP_PKTINFO (or IPV6_PKTINFO),
// none for none. For IPv4 the system gives two: the header's destination,
// and the address it would answer from; they differ for a broadcast or
// multicast datagram, whose destination is no address to send from, and
// then it chooses. A multicast IPv6 destination is no address to send from
// either.
Endpoint local_of(msghdr* m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      if (info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr) return {};
      return Endpoint::ipv4(info.ipi_addr.s_addr, 0);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      Ipv6Bytes b;
      std::memcpy(b.data(), &info.ipi6_addr, b.size());
      if (b[0] == 0xff) return {};
      // A link-local address is reached through the interface it came in by.
      return Endpoint::ipv6(b, 0, ipv6_link_local(b) ? info.ipi6_ifindex : 0);
    }
  }
  return {};
}

// One datagram as recvmsg and sendmsg take it: the peer's address, the
// bytes, and room for one IP_PKTINFO.
struct Message {
  Message(void* buf, size_t len, const Endpoint& to) : iov{buf, len} {
    std::memcpy(&peer, to.sa(), to.sa_len());
    m.msg_name = &peer;
    m.msg_namelen = to.family() == 0 ? sizeof peer : to.sa_len();
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  sockaddr_storage peer{};
  iovec iov;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr m{};
};

}  // namespace

int sock_want_local_address(int fd, sa_family_t family) {
  if (family == AF_INET6) return sock_setsockopt_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  return sock_setsockopt_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
}

ssize_t sock_recvfrom_local(int fd, void* buf, size_t len, Endpoint* from, Endpoint* local) {
  for (;;) {
    Message msg(buf, len, Endpoint{});
    ssize_t n = recvmsg(fd, &msg.m, 0);
    if (n >= 0) {
      // An empty datagram is legal, but after a cancel recvmsg also gives 0.
      if (n == 0 && is_cancelled(fd)) return fail(fd, 0);
      if (from)
        *from = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&msg.peer), msg.m.msg_namelen);
      *local = local_of(&msg.m);
      return n;
    }
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

ssize_t sock_sendto_from(int fd, const void* buf, size_t len, const Endpoint& to,
                         const Endpoint& local) {
  if (local.family() == 0 || local.address_is_zero() || local.is_ipv6() != to.is_ipv6())
    return sock_sendto(fd, buf, len, to);
  Message msg(const_cast<void*>(buf), len, to);
  cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
  if (local.is_ipv6()) {
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = local.v6().sin6_addr;
    info.ipi6_ifindex = local.scope();  // 0: the route chooses the interface
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.m.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
  } else {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = 0;  // the route chooses the interface
    info.ipi_spec_dst.s_addr = local.ipv4_net();
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.m.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
  }
  for (;;) {
    ssize_t n = sendmsg(fd, &msg.m, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR && !is_cancelled(fd)) continue;
    return fail(fd, errno);
  }
}

}  // namespace tarvex::platform
