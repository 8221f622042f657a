"""Mappers across their starts and re-reads: a mapper whose port is taken
says so on standard error and opens its socket once the port is free, a
re-read and the end stop it meanwhile; with keepmappers, a re-read leaves a
mapper whose section is unchanged running with its clients."""

import random
import re
import signal
import socket
import textwrap
import time
import unittest

from harness import DaemonTest, WAIT, closed_by_peer, connect, free_port, recv_exact, wait_until
from mapper_support import head, start_with_mappers
from socksutil import Server, UdpEcho, digest_b64, echo

REREAD_DONE = r"Rereading config file successfull\n"


def outside_ephemeral_range(kind):
    """A socket bound to a loopback port outside the ephemeral port range:
    once it is closed, no socket bound to port 0 (a parallel test's) can take
    the port before the daemon does."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(n) for n in f.read().split())
    ports = list(range(1024, low)) + list(range(high + 1, 65536))
    random.shuffle(ports)
    for port in ports[:200]:
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
    raise unittest.SkipTest("no free loopback port outside the ephemeral range %d-%d"
                            % (low, high))


def busy_tcp_port():
    """A loopback port held by a listener, which no other bind can share."""
    s = outside_ephemeral_range(socket.SOCK_STREAM)
    s.listen(1)
    return s


def busy_udp_port():
    return outside_ephemeral_range(socket.SOCK_DGRAM)


def relays(sock, data):
    try:
        sock.sendall(data)
        return recv_exact(sock, len(data)) == data
    except OSError:
        return False


class BusyPortTest(DaemonTest):
    def test_a_taken_port_is_said_and_tried_again(self):
        echo_server, udp_echo = Server(echo), UdpEcho("127.0.0.1")
        self.addCleanup(echo_server.close)
        self.addCleanup(udp_echo.close)
        holders = [busy_tcp_port(), busy_udp_port(), busy_tcp_port()]
        for h in holders:
            self.addCleanup(h.close)
        freed_tcp, freed_udp, never = (h.getsockname()[1] for h in holders)
        free = free_port()
        section = "[%s]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
        d = self.start(head() + section % ("TcpMap", freed_tcp, echo_server.port) +
                       section % ("UdpMap", freed_udp, udp_echo.port) +
                       section % ("TcpMap", never, echo_server.port) +
                       section % ("TcpMap", free, echo_server.port))
        for port in (freed_tcp, freed_udp, never):
            d.wait_stdout(r"Can't open mapped socket at 127\.0\.0\.1:%d \([^)\n]+\); "
                          r"trying again every second\n" % port)
            d.wait_log(r"Mapper at 127\.0\.0\.1:%d tries again every second\n" % port)
        # The others run meanwhile.
        with connect(free) as s:
            self.assertTrue(relays(s, b"free"), d.log())
        holders[0].close()
        d.wait_log(r"Mapper at 127\.0\.0\.1:%d has opened its socket\n" % freed_tcp)
        with connect(freed_tcp) as s:
            self.assertTrue(relays(s, b"freed"), d.log())
        # A re-read stops the mappers that wait, and starts them again.
        d.signal(signal.SIGHUP)
        d.wait_log(REREAD_DONE)
        for port in (freed_udp, never):
            d.wait_log(r"Mapper at 127\.0\.0\.1:%d tries again every second\n" % port, count=2)
        holders[1].close()
        d.wait_log(r"Mapper at 127\.0\.0\.1:%d has opened its socket\n" % freed_udp)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(WAIT)
        u.sendto(b"x", ("127.0.0.1", freed_udp))
        self.assertEqual(u.recvfrom(100)[0], b"echo:x")
        # The end stops a mapper still waiting for its port.
        started = time.monotonic()
        d.signal(signal.SIGTERM)
        d.wait_exit()
        self.assertLess(time.monotonic() - started, 5, d.log())
        self.assertIn("Clean up completed", d.log())
        self.assertNotIn("Mapper at 127.0.0.1:%d has opened" % never, d.log())


class KeepMappersTest(DaemonTest):
    CONFIG = textwrap.dedent("""\
        [Global]
        bind 0
        logfile tarvex.log
        userlog user.log
        loglevel 9
        timeout {global_timeout}
        {keep}
        [Logins]
        alice alice {digest}
        [TcpMap:kept]
        bind 127.0.0.1:{kept}
        ip 127.0.0.1
        {kept_lines}
        dest ips 127.0.0.1:{echo}
        [TcpMap:other]
        bind 127.0.0.1:{other}
        ip 127.0.0.1
        dest ips 127.0.0.1:{other_dest}
        [UdpMap:dns]
        bind 127.0.0.1:{udp}
        ip 127.0.0.1
        dest ips 127.0.0.1:{udp_echo}
        """)

    def test_unchanged_mappers_keep_their_clients(self):
        echo_server, udp_echo = Server(echo), UdpEcho("127.0.0.1")
        self.addCleanup(echo_server.close)
        self.addCleanup(udp_echo.close)
        first = dict(global_timeout=30, keep="keepmappers on", digest=digest_b64("secret"),
                     kept_lines="logins alice", echo=echo_server.port,
                     other_dest=echo_server.port, udp_echo=udp_echo.port)
        (kept, other, udp), d = start_with_mappers(
            self, lambda p: self.CONFIG.format(kept=p[0], other=p[1], udp=p[2], **first),
            ["tcp", "tcp", "udp"])
        ports = dict(kept=kept, other=other, udp=udp)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        sender.settimeout(WAIT)

        def datagram_relayed():
            sender.sendto(b"d", ("127.0.0.1", udp))
            return sender.recvfrom(100)[0] == b"echo:d"

        # What changes at each re-read (on top of the one before), and
        # whether the mapper "kept" and its client live through it.
        steps = [
            ("another mapper's section changes", dict(other_dest=free_port()), True),
            ("only blanks and comments differ", dict(kept_lines="logins   alice ; hers"), True),
            ("a login it names has a new password", dict(digest=digest_b64("new")), False),
            ("its own section changes", dict(kept_lines="logins alice\ntimeout 60"), False),
            ("the Global timeout changes", dict(global_timeout=45), False),
            ("keepmappers is off", dict(keep=""), False),
        ]
        values = dict(first)
        held = None
        rereads = 0
        for what, change, keeps in steps:
            with self.subTest(what):
                if held is None:
                    held = connect(kept)
                    self.addCleanup(held.close)
                self.assertTrue(relays(held, b"before"), d.log())
                self.assertTrue(datagram_relayed(), d.log())
                made = d.log().count("New udp mapper client")
                values.update(change)
                d.write("tarvex.cfg", self.CONFIG.format(**ports, **values))
                d.signal(signal.SIGHUP)
                rereads += 1
                d.wait_log(REREAD_DONE, count=rereads)
                if keeps:
                    self.assertTrue(relays(held, b"after"), what + "\n" + d.log())
                    self.assertTrue(datagram_relayed())
                    self.assertEqual(d.log().count("New udp mapper client"), made, what)
                else:
                    self.assertTrue(closed_by_peer(held), what)
                    held = None
                    self.assertTrue(datagram_relayed())
                with connect(kept) as s:
                    self.assertTrue(relays(s, b"fresh"), what + "\n" + d.log())
        self.assertEqual(len(re.findall(r"Keeping mapper thread \d+ for 127\.0\.0\.1:%d\n" % kept,
                                        d.log())), 2, d.log())


if __name__ == "__main__":
    unittest.main()
