"""UDP answers come from the address the query was sent to: a UdpMap bound
to every local address, and a SOCKS listener on every address whose UDP
association is reached at one of them. Loopback holds all of 127/8, so
127.0.0.5 is as much this host's address as 127.0.0.1; a client that
connected its socket (socat, dig) hears only answers from where it sent."""

import socket
import subprocess
import unittest

from harness import DaemonTest, WAIT, bind_any_port
from mapper_support import start_with_mappers
from socksutil import UdpEcho, ipv4_request, read_socks5_reply, socks5_greet, split_udp, udp_header

CONFIG = """[Global]
bind {socks}
logfile tarvex.log
loglevel 9
[Rules]
all allow both to * *
[User]
ip 127.0.0.1
rules all
[UdpMap]
bind {mapper}
ip 127.0.0.1
timeout 5
dest ips 127.0.0.2:{echo}
"""


def free_port_on_every_address(test):
    """A TCP port free on every local address, held for the test as
    free_port holds one on 127.0.0.1: a port free there alone may be taken
    on another address of 127/8, by a connection of a program beside the
    tests, which keeps the daemon from binding it on every address."""
    s = socket.socket()
    test.addCleanup(s.close)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bind_any_port(s, "0.0.0.0")
    return s.getsockname()[1]


class AnswerAddress(DaemonTest):
    def setUp(self):
        self.echo = UdpEcho("127.0.0.2")
        self.addCleanup(self.echo.close)
        self.socks = free_port_on_every_address(self)
        (self.port,), self.daemon = start_with_mappers(
            self, lambda p: CONFIG.format(socks=self.socks, mapper=p[0], echo=self.echo.port),
            ["udp"])
        self.daemon.wait_listening(self.socks)

    def client(self, broadcast=False):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(WAIT)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, int(broadcast))
        bind_any_port(u)
        self.addCleanup(u.close)
        return u

    def test_mapper_answers_from_the_address_asked(self):
        cases = [
            # name, address the query goes to, address the answer comes from
            ("127.0.0.5", "127.0.0.5", "127.0.0.5"),
            ("127.0.0.1", "127.0.0.1", "127.0.0.1"),
            # No answer can come from a broadcast address: the system picks
            # the interface's own.
            ("broadcast", "127.255.255.255", "127.0.0.1"),
        ]
        for name, to, answered_from in cases:
            with self.subTest(name):
                u = self.client(broadcast=name == "broadcast")
                try:
                    u.sendto(b"query " + name.encode(), (to, self.port))
                except OSError as e:
                    self.skipTest("no broadcast on the loopback interface: %s" % e)
                data, sender = u.recvfrom(65536)
                self.assertEqual((data, sender),
                                 (b"echo:query " + name.encode(), (answered_from, self.port)))
                # Its later answers too.
                u.sendto(b"again", (to, self.port))
                self.assertEqual(u.recvfrom(65536), (b"echo:again", (answered_from, self.port)))

    def test_socat_hears_its_answer(self):
        r = subprocess.run(["socat", "-T", "3", "-", "UDP:127.0.0.5:%d" % self.port],
                           input=b"dig-like\n", capture_output=True, timeout=WAIT)
        self.assertEqual(r.stdout, b"echo:dig-like\n", r.stderr + self.daemon.log().encode())

    def test_association_answers_where_the_client_reached_the_daemon(self):
        s = socket.create_connection(("127.0.0.5", self.socks), timeout=WAIT)
        self.addCleanup(s.close)
        s.settimeout(WAIT)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(3, "0.0.0.0", 0))
        code, host, port = read_socks5_reply(s)
        self.assertEqual((code, host), (0, "127.0.0.5"))
        u = self.client()
        u.connect((host, port))  # hears only the relay it was told
        u.send(udp_header(self.echo.host, self.echo.port) + b"via 127.0.0.5")
        self.assertEqual(split_udp(u.recv(65536)),
                         (self.echo.host, self.echo.port, b"echo:via 127.0.0.5"))


if __name__ == "__main__":
    unittest.main()
