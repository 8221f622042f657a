// Every socket call of the daemon goes through these wrappers, so that error
// numbers, cancelling and waits behave the same everywhere.
//
// Made in net.cc (the calls), cancel.cc (cancelling), wait.cc (the waits),
// local_address.cc (answers from the address a datagram came to) and
// sock_errno.cc (the BSD numbers).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/platform/endpoint.h"

namespace tarvex::platform {

// Socket error codes are 10000 plus the BSD error number (ECONNREFUSED is
// 10061 whatever Linux calls it), so that texts and reply codes come out the
// same on every system.
constexpr int kSockBase = 10000;
constexpr int kSockEINTR = 10004;  // also what a cancelled socket reports
constexpr int kSockEWOULDBLOCK = 10035;
constexpr int kSockEADDRNOTAVAIL = 10049;
constexpr int kSockENETUNREACH = 10051;
constexpr int kSockETIMEDOUT = 10060;
constexpr int kSockECONNREFUSED = 10061;

// Maps a Linux errno value to the 10000 + BSD numbering.
int bsd_socket_error(int linux_errno);

// The calling thread's last socket error (10000 + BSD number), 0 when none.
int sock_errno();
void set_sock_errno(int code);
// Records errno (a Linux value) as the thread's last socket error.
void set_sock_errno_from_errno(int linux_errno);

// Creates a socket; -1 on failure. Sockets are blocking and close-on-exec.
[[nodiscard]] int sock_socket(int domain, int type, int protocol);
int sock_close(int fd);  // also forgets a cancel mark
[[nodiscard]] int sock_bind(int fd, const Endpoint& addr);
[[nodiscard]] int sock_listen(int fd, int backlog);
// Accepts one connection; peer receives its address. A cancelled socket
// fails with kSockEINTR. limited: the listener's wait is limited
// (sock_limit_accept_wait), and the new socket is given no limit.
[[nodiscard]] int sock_accept(int fd, Endpoint* peer, bool limited = false);
// Limits how long an accept on the listening socket waits: one that found no
// connection within ms fails with kSockEWOULDBLOCK. Linux passes the limit
// on to every socket accepted there, as a limit on its receives; an accept
// made with limited set takes it off again.
[[nodiscard]] int sock_limit_accept_wait(int listener, int ms);
[[nodiscard]] int sock_connect(int fd, const Endpoint& addr);
// The same, but a connection not made within timeout_ms fails with
// kSockETIMEDOUT (-1: as long as the system tries). The socket stays
// blocking.
[[nodiscard]] int sock_connect_within(int fd, const Endpoint& addr, int timeout_ms);
[[nodiscard]] int sock_getsockname(int fd, Endpoint* addr);
[[nodiscard]] int sock_setsockopt_int(int fd, int level, int option, int value);
// Makes a send on fd that cannot go on for timeout_ms milliseconds fail
// (with 10035, would block); a timeout below 1 leaves sends unlimited.
[[nodiscard]] int sock_set_send_timeout(int fd, int timeout_ms);
// TCP keep-alive on fd: the first probe after idle_s seconds of silence,
// then one every idle_s / 3 (at least 1), and after 3 unanswered the
// connection fails: a peer that vanished is found within about twice
// idle_s. 0 or -1.
[[nodiscard]] int sock_set_keepalive(int fd, int idle_s);
// The error that ended fd's connection, taken from the socket as the
// thread's last socket error (EPIPE when it holds none); returns it.
int sock_take_error(int fd);

// One receive. Returns the count, 0 when the peer closed, -1 on error. On a
// cancelled socket it returns -1 with kSockEINTR instead of 0.
[[nodiscard]] ssize_t sock_recv(int fd, void* buf, size_t len);
// The same as sock_recv, but the bytes stay queued for the next receive.
[[nodiscard]] ssize_t sock_peek(int fd, void* buf, size_t len);
// Sends the whole buffer (several sends if needed, never SIGPIPE). Returns len
// or -1.
[[nodiscard]] ssize_t sock_send(int fd, const void* buf, size_t len);
[[nodiscard]]  // One datagram, at most len bytes of it; the count received. When whole is
// given it receives the datagram's own length, more than len when the rest
// was cut off.
ssize_t
sock_recvfrom(int fd, void* buf, size_t len, Endpoint* from, size_t* whole = nullptr);
// The same without waiting: none queued fails with kSockEWOULDBLOCK.
[[nodiscard]] ssize_t sock_recvfrom_queued(int fd, void* buf, size_t len, Endpoint* from,
                                           size_t* whole = nullptr);
[[nodiscard]] ssize_t sock_sendto(int fd, const void* buf, size_t len, const Endpoint& to);

// For a UDP socket bound to the any-address, which answers from the address
// each datagram was sent to: has the system say that address with every
// datagram (IP_PKTINFO, IPV6_RECVPKTINFO by the socket's family). 0 or -1.
[[nodiscard]] int sock_want_local_address(int fd, sa_family_t family = AF_INET);
// sock_recvfrom on such a socket; *local receives the local address the
// datagram was sent to (port 0), or no address when it came by broadcast
// or multicast, or the system said nothing, so that the system chooses.
[[nodiscard]] ssize_t sock_recvfrom_local(int fd, void* buf, size_t len, Endpoint* from,
                                          Endpoint* local);
// sock_sendto from the local address local (no address: as sock_sendto).
[[nodiscard]] ssize_t sock_sendto_from(int fd, const void* buf, size_t len, const Endpoint& to,
                                       const Endpoint& local);
[[nodiscard]] int sock_shutdown_write(int fd);

// Makes every thread blocked on fd (accept, recv, recvfrom, poll) return, and
// marks the socket so that the woken call reports kSockEINTR. The socket stays
// open; its owner closes it.
int so_cancel(int fd);
bool is_cancelled(int fd);

// Waits until one of fds is readable, for at most timeout_ms milliseconds
// (-1 = no limit), retrying interrupted waits with the remaining time.
// Returns the number of readable sockets with ready[i] set for each, 0 on
// time-out, -1 on failure (also when a socket was cancelled: kSockEINTR).
// A socket at its end of stream counts as readable.
[[nodiscard]] int wait_readable(std::span<const int> fds, int timeout_ms, std::span<bool> ready);

// Waits until listener is readable (a connection to accept) or the
// connection watched has ended from its peer's side, for at most timeout_ms
// (-1 = no limit). Bytes arriving on watched do not end the wait. Returns 1
// for the listener, 2 for the end of watched, 0 on time-out, -1 on failure
// (also when either socket was cancelled: kSockEINTR).
int wait_accept_or_end(int listener, int watched, int timeout_ms);

// Dotted form of an IPv4 address in network byte order ("inet_ntoa"), into a
// caller buffer of at least 16 bytes; returns buf.
char* ipv4_text(uint32_t addr_net, char* buf);
// Port of a socket address in host order.
inline unsigned port_of(const Endpoint& a) { return a.port(); }
// Makes an IPv6 socket take IPv6 only (on), or IPv4 too as ::ffff:
// addresses (off), never left to the system's net.ipv6.bindv6only. 0 or -1.
[[nodiscard]] int sock_ipv6_only(int fd, bool on = true);
// sock_sendto on an IPv6 socket that takes IPv4 too: an IPv4 to is sent to
// as its ::ffff: form.
[[nodiscard]] ssize_t sock_sendto_dual(int fd, const void* buf, size_t len, const Endpoint& to);
// The local address the system would send from towards dest (a UDP socket
// connected there, which sends nothing); false when there is no route.
[[nodiscard]] bool local_address_towards(const Endpoint& dest, Endpoint* local);

}  // namespace tarvex::platform
