"""Behind a balancer: a real HAProxy in TCP mode, with send-proxy-v2 and with
send-proxy, in front of one daemon whose proxyips names it. The client that
the header names (one of two loopback source addresses) chooses the User
entry, is the client of both logs and of its UDP association, while HAProxy's
own health check passes; a header from elsewhere is not believed and a
malformed one is refused with one line. A TcpMap behind the balancer sends a
version 2 header of its own on to a backend that reads it."""

import re
import socket
import struct
import time
import unittest

from chain_support import Peer, start_tarvex
from controlutil import ControlTest, RawControl
from harness import WAIT, DaemonTest, free_port, closed_by_peer, recv_exact, wait_until
from socksutil import (Server, UdpEcho, connect_from, echo, ipv4_request, read_socks5_reply,
                       socks5_greet, split_udp, udp_header, user_log_fields, user_log_lines)

NEAR, FAR = "127.0.0.2", "127.0.0.3"  # allowed, denied by their User entries
V2_SIGNATURE = b"\r\n\r\n\0\r\nQUIT\n"
NOT_BELIEVED = r"A PROXY header is taken only from the addresses of proxyips\n"

HAPROXY_CONFIG = """\
global
  maxconn 200

defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  timeout check 2s

frontend front
  bind 127.0.0.1:{port}
  default_backend back

backend back
  option tcp-check
  tcp-check send-binary 050100
  tcp-check expect binary 0500
  server t1 127.0.0.1:{backend} {proxy} check inter 300ms
"""

# The balancer's own address has a User entry offering method 0 for the
# health check, and nothing more: a header not believed leaves a client
# there, refused.
TARVEX_CONFIG = """\
[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog user.log
loglevel 2
proxyips 127.0.0.1/32
[Rules]
all allow both to * *
[User:lb]
ip 127.0.0.1
auth 0
[User:near]
ip {near}
auth 0
rules all
[User:far]
ip {far}
auth 0
"""


class Haproxy(Peer):
    binary = "haproxy"

    def __init__(self, backend, proxy, check=True):
        self.backend, self.proxy, self.check = backend, proxy, check
        super().__init__()

    def command(self):
        text = HAPROXY_CONFIG.format(port=self.port, backend=self.backend, proxy=self.proxy)
        if not self.check:
            text = text.replace(" check inter 300ms", "")
        with open(self.path("haproxy.cfg"), "w") as f:
            f.write(text)
        return [self.binary, "-db", "-f", self.path("haproxy.cfg")]


def parse_v2(data):
    """(source, destination) as (address, port) pairs of a version 2 PROXY
    header for TCP over IPv4 at the start of data, and its length."""
    assert data[:12] == V2_SIGNATURE, data[:16]
    assert data[12] == 0x21 and data[13] == 0x11, data[12:14]
    length = struct.unpack(">H", data[14:16])[0]
    src, dst = socket.inet_ntoa(data[16:20]), socket.inet_ntoa(data[20:24])
    sport, dport = struct.unpack(">HH", data[24:28])
    return ((src, sport), (dst, dport)), 16 + length


class HeaderReader:
    """A backend that reads a version 2 header, answers with what it named
    ("src:port dst:port\\n"), then echoes what follows."""

    def __init__(self):
        self.server = Server(self.serve)
        self.port = self.server.port

    @staticmethod
    def serve(conn):
        data = recv_exact(conn, 16)
        data += recv_exact(conn, struct.unpack(">H", data[14:16])[0])
        (src, dst), _ = parse_v2(data)
        conn.sendall(b"%s:%d %s:%d\n" % (src[0].encode(), src[1], dst[0].encode(), dst[1]))
        echo(conn)

    def close(self):
        self.server.close()


class ProxyProtocolTest(DaemonTest):
    def balancer(self, backend, proxy, check=True):
        if Haproxy.missing():
            self.skipTest("haproxy is not installed (scripts/deps --test installs it)")
        h = Haproxy(backend, proxy, check)
        self.addCleanup(h.stop)
        return h

    def daemon(self):
        return start_tarvex(self, lambda p: TARVEX_CONFIG.format(port=p, near=NEAR, far=FAR))

    def test_real_client_behind_haproxy(self):
        peer = Server(echo)
        self.addCleanup(peer.close)
        udp_echo = UdpEcho(NEAR)
        self.addCleanup(udp_echo.close)
        for proxy in ("send-proxy-v2", "send-proxy"):
            with self.subTest(proxy):
                port, d = self.daemon()
                lb = self.balancer(port, proxy)
                # The health check's header names no client (LOCAL in
                # version 2, none or UNKNOWN in version 1) and it passes.
                if proxy == "send-proxy-v2":
                    d.wait_log(r"PROXY header from 127\.0\.0\.1:\d+ names no client\n")
                    d.wait_log(r"Starting new client .* at 127\.0\.0\.1:")

                near = connect_from(NEAR, lb.port)
                self.addCleanup(near.close)
                self.assertEqual(socks5_greet(near), b"\x05\x00", d.log())
                near.sendall(ipv4_request(1, "127.0.0.1", peer.port))
                self.assertEqual(read_socks5_reply(near)[0], 0, d.log())
                near.sendall(b"through")
                self.assertEqual(recv_exact(near, 7), b"through")
                tag = "%s:%d " % near.getsockname()
                d.wait_log(r"PROXY header from 127\.0\.0\.1:\d+ names %s\n" % re.escape(tag[:-1]))
                d.wait_log(r"Starting new client .* at %s\n" % re.escape(tag[:-1]))

                # The association's client is the one the header named: its
                # datagrams, from that address, are taken.
                assoc = connect_from(NEAR, lb.port)
                self.addCleanup(assoc.close)
                self.assertEqual(socks5_greet(assoc), b"\x05\x00")
                assoc.sendall(ipv4_request(3, "0.0.0.0", 0))
                code, host, uport = read_socks5_reply(assoc)
                self.assertEqual(code, 0, d.log())
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.addCleanup(u.close)
                u.bind((NEAR, 0))
                u.settimeout(WAIT)
                u.sendto(udp_header(udp_echo.host, udp_echo.port) + b"dgram", (host, uport))
                self.assertEqual(split_udp(u.recvfrom(65536)[0]),
                                 (udp_echo.host, udp_echo.port, b"echo:dgram"), d.log())
                assoc.close()

                far = connect_from(FAR, lb.port)
                self.addCleanup(far.close)
                self.assertEqual(socks5_greet(far), b"\x05\x00")
                far.sendall(ipv4_request(1, "127.0.0.1", peer.port))
                self.assertEqual(read_socks5_reply(far)[0], 2, d.log())
                far_tag = "%s:%d " % far.getsockname()
                near.close()
                # Both logs name the real clients, the user log with their
                # verdicts.
                self.assertEqual(user_log_fields(d, tag)[3:5], ["ok", "socks5"], d.log())
                self.assertEqual(user_log_fields(d, far_tag)[3], "err")
                self.assertNotIn(" 127.0.0.1:%d " % lb.port, "\n".join(user_log_lines(d)))

    def test_headers_from_elsewhere_and_malformed(self):
        port, d = self.daemon()
        header = b"PROXY TCP4 127.0.0.2 127.0.0.1 40000 1080\r\n" + bytes([5, 1, 0])
        cases = [
            # (source, bytes sent, line expected): from an address not in
            # proxyips a header is the client's first bytes, not believed.
            (NEAR, header, NOT_BELIEVED),
            (NEAR, V2_SIGNATURE + b"\x21\x11\x00\x0c" + bytes(12) + bytes([5, 1, 0]),
             NOT_BELIEVED),
            # From a balancer a connection without a valid header is closed.
            ("127.0.0.1", b"GET / HTTP/1.0\r\n\r\n", r"Malformed PROXY header from 127\.0\.0\.1"),
            ("127.0.0.1", b"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", r"Malformed PROXY header"),
            ("127.0.0.1", V2_SIGNATURE + b"\x31\x11\x00\x0c", r"Malformed PROXY header"),
            ("127.0.0.1", b"PROXY TCP6 ::2 ::1 40000 1080\r\n",
             r"PROXY header from 127\.0\.0\.1:\d+ names an IPv6 client; IPv6 is off"),
        ]
        for source, data, line in cases:
            with self.subTest(data=data):
                before = len(re.findall(line, d.log()))
                s = connect_from(source, port)
                self.addCleanup(s.close)
                s.sendall(data)
                self.assertTrue(closed_by_peer(s), d.log())
                d.wait_log(line, count=before + 1)
        # Refusals past five a second are summed up in one line ("N more
        # clients refused"): the next second shows the next one on its own.
        time.sleep(1.1)
        # A cut header: the balancer closes halfway.
        cut = r"PROXY header from 127\.0\.0\.1:\d+ cut short\n"
        before = len(re.findall(cut, d.log()))
        s = connect_from("127.0.0.1", port)
        s.sendall(b"PROXY TCP4 1.2.")
        s.shutdown(socket.SHUT_WR)
        self.assertTrue(closed_by_peer(s))
        s.close()
        d.wait_log(cut, count=before + 1)
        # A header's bytes are taken exactly: the SOCKS greeting in the same
        # segment is answered, for the client the header names.
        s = connect_from("127.0.0.1", port)
        self.addCleanup(s.close)
        s.sendall(b"PROXY TCP4 127.0.0.2 127.0.0.1 40001 1080\r\n" + bytes([5, 1, 0]))
        self.assertEqual(recv_exact(s, 2), b"\x05\x00", d.log())
        d.wait_log(r"Starting new client .* at 127\.0\.0\.2:40001\n")

    def test_tcpmap_behind_haproxy_sends_its_header_on(self):
        backend = HeaderReader()
        self.addCleanup(backend.close)

        def config(p):
            return ("[Global]\nbind 0\nlogfile tarvex.log\nuserlog user.log\nloglevel 2\n"
                    "[TcpMap]\nbind 127.0.0.1:%d\nip %s\nproxyips 127.0.0.1\nsendproxy v2\n"
                    "dest ips 127.0.0.1:%d\n" % (p, NEAR, backend.port))
        port, d = start_tarvex(self, config)
        lb = self.balancer(port, "send-proxy-v2", check=False)
        near = connect_from(NEAR, lb.port)
        self.addCleanup(near.close)
        near.sendall(b"ping")
        named = b""
        while not named.endswith(b"\n"):
            part = near.recv(1)
            self.assertTrue(part, d.log())
            named += part
        # The backend is told the client and where it connected: the
        # balancer's frontend, as the balancer's own header said.
        self.assertEqual(named.decode(), "%s:%d 127.0.0.1:%d\n" % (NEAR, near.getsockname()[1],
                                                                  lb.port))
        self.assertEqual(recv_exact(near, 4), b"ping")
        near.close()
        # The mapper's ip list judges the client the header named.
        far = connect_from(FAR, lb.port)
        self.addCleanup(far.close)
        self.assertTrue(closed_by_peer(far))
        d.wait_log(r"Client ip %s not allowed\n" % re.escape(FAR))
        self.assertTrue(wait_until(lambda: any(
            " %s:" % NEAR in l for l in user_log_lines(d))), d.log())


class ControlBehindBalancerTest(ControlTest):
    def test_controlproxyips_and_list(self):
        peer = Server(echo)
        self.addCleanup(peer.close)
        socks = free_port()
        d = self.start_control(socks_port=socks, ips=NEAR,
                               extra_global="proxyips 127.0.0.1\ncontrolproxyips 127.0.0.1\n")
        d.wait_listening(socks)
        # A SOCKS client that a balancer's header names, relaying.
        s = connect_from("127.0.0.1", socks)
        self.addCleanup(s.close)
        s.sendall(b"PROXY TCP4 %s 127.0.0.1 40003 %d\r\n" % (NEAR.encode(), socks) +
                  bytes([5, 1, 0]))
        self.assertEqual(recv_exact(s, 2), b"\x05\x00", d.log())
        s.sendall(ipv4_request(1, "127.0.0.1", peer.port))
        self.assertEqual(read_socks5_reply(s)[0], 0, d.log())

        # controlips judges the client the header names: 127.0.0.2 may log
        # in and is listed with its own address; 127.0.0.3 may not.
        c = RawControl(self.cport, greet=False)
        self.addCleanup(c.close)
        c.raw(b"PROXY TCP4 %s 127.0.0.1 40004 %d\r\n" % (NEAR.encode(), self.cport))
        c.greet()
        self.assertEqual(c.login(), b"-200 Authentication ok\0", d.log())
        lines, reply = c.lines(b"LIST")
        self.assertEqual(reply, b"-201 Operation Complete\0")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], rb" : socks '-' 127\.0\.0\.2:40003 -> 127\.0\.0\.1:%d\n"
                         % peer.port)
        c.close()
        d.wait_log(r"Control connection started at 127\.0\.0\.2:40004\n")
        for header, line in [
                (b"PROXY TCP4 %s 127.0.0.1 40005 1\r\n" % FAR.encode(),
                 r"Wrong ip adress 127\.0\.0\.3 of control client\n"),
                (b"", r"Malformed PROXY header from 127\.0\.0\.1:\d+\n")]:
            c = RawControl(self.cport, greet=False)
            self.addCleanup(c.close)
            c.raw(header + b"\x24\x00TXC2" + bytes(32))
            self.assertTrue(c.closed(), d.log())
            d.wait_log(line)


if __name__ == "__main__":
    unittest.main()
