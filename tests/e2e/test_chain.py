"""Two tarvex daemons in a row, the second the next server of the first: the
cases no outside server covers, BIND through a next server among them."""

import os
import re
import socket
import threading
import unittest

from chain_support import (BODY, HttpServer, UdpEcho, any_address_udp_round, bind_exchange,
                           chained_config, curl, direct_config, socks5_reply, socks5_request,
                           start_tarvex)
from harness import bind_any_port, EXAMPLE_MODULE, WAIT, DaemonTest, recv_exact
from socksutil import Server, echo, refused_port

try:
    import socks  # PySocks
except ImportError:
    socks = None


class TarvexChainTest(DaemonTest):
    @classmethod
    def setUpClass(cls):
        cls.http = HttpServer()

    @classmethod
    def tearDownClass(cls):
        cls.http.close()

    def chain(self, kind="socks5", login=None, password=None, methods="0"):
        """(front port, front daemon, back daemon): front sends everything
        through back, which carries it out itself."""
        back_port, back = start_tarvex(self, lambda p: direct_config(p, login, password))
        front_port, front = start_tarvex(
            self, lambda p: chained_config(p, kind, back_port, methods, login, password))
        return front_port, front, back

    def test_curl_through_two_daemons(self):
        cases = [("socks5", None, None, "0"), ("socks4", None, None, "0"),
                 ("socks5", "chainer", "chain-pw", "2")]
        for kind, login, password, methods in cases:
            with self.subTest(kind=kind, login=login):
                port, front, back = self.chain(kind, login, password, methods)
                status, body = curl(port, self.http.url())
                self.assertEqual((status, body), (0, BODY), front.log() + back.log())
                front.wait_log(re.escape("Doing socks%s connect request" % kind[-1]))
                back.wait_log("CONNECT request")

    def test_megabyte_both_ways_through_two_daemons(self):
        server = Server(echo)
        self.addCleanup(server.close)
        port, front, back = self.chain()
        s = socks5_request(port, 1, "127.0.0.1", server.port)
        self.addCleanup(s.close)
        self.assertEqual(socks5_reply(s)[0], 0, front.log())
        data = bytes(range(256)) * 4096
        writer = threading.Thread(target=s.sendall, args=(data,), daemon=True)
        writer.start()
        self.assertEqual(recv_exact(s, len(data)), data)
        writer.join(WAIT)

    def test_wrong_password_towards_the_next_daemon(self):
        back_port, back = start_tarvex(self, lambda p: direct_config(p, "chainer", "right-pw"))
        front_port, front = start_tarvex(
            self, lambda p: chained_config(p, "socks5", back_port, "2", "chainer", "wrong-pw"))
        s = socks5_request(front_port, 1, "127.0.0.1", self.http.port)
        self.addCleanup(s.close)
        self.assertEqual(socks5_reply(s)[0], 5, front.log())
        front.wait_log(re.escape("Username/Password auth failed"))

    def test_bind_through_the_next_daemon(self):
        for kind, socks5 in (("socks5", True), ("socks5", False), ("socks4", True)):
            with self.subTest(kind=kind, socks5_client=socks5):
                port, front, back = self.chain(kind)
                bind_exchange(self, port, socks5, lambda: front.log() + back.log())
                back.wait_log("BIND request")

    @unittest.skipUnless(os.path.exists(EXAMPLE_MODULE), "example module not built")
    def test_module_method_towards_the_next_daemon(self):
        # Both daemons know method 130 of the example module: the front one
        # authenticates with it as a client and codes what it sends, the back
        # one decodes; the ends see clear data, TCP and UDP.
        auth = "[Auth]\n130 %s 2 3 4\n\n" % EXAMPLE_MODULE
        head = "[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 10\ntimeout 5\n\n"
        back_port, back = start_tarvex(
            self, lambda p: head % p + auth + "[User]\nip *\nauth 130\ndefrule allow\n")
        port, front = start_tarvex(
            self, lambda p: head % p + auth + "[Socks]\nnext socks5 127.0.0.1:%d 130\n\n"
            "[User]\nip *\ndefrule allow\nnextsocks next\n" % back_port)
        status, body = curl(port, self.http.url())
        self.assertEqual((status, body), (0, BODY), front.log() + back.log())
        front.wait_log(re.escape("Choosed auth method for socks 130"))
        if socks is not None:
            self.udp_round_trips(port, front, back)

    def udp_round_trips(self, port, front, back):
        # The peer is on another loopback address: the last daemon takes every
        # datagram from its client's address for the client's own.
        echo = UdpEcho("127.0.0.2")
        self.addCleanup(echo.close)
        s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.set_proxy(socks.SOCKS5, "127.0.0.1", port)
        s.settimeout(WAIT)
        for payload in (b"one", b"two" * 300):
            s.sendto(payload, ("127.0.0.2", echo.port))
            data, sender = s.recvfrom(65535)
            self.assertEqual(data, b"echo:" + payload, front.log() + back.log())
            self.assertEqual(sender, ("127.0.0.2", echo.port))

    @unittest.skipIf(socks is None, "PySocks is not installed")
    def test_udp_through_the_next_daemon(self):
        port, front, back = self.chain()
        self.udp_round_trips(port, front, back)
        front.wait_log(re.escape("Doing socks5 udp request"))


class NextServerNamed(DaemonTest):
    """An administrator who names a next server for a user's traffic gets it
    there: BIND and UDP ASSOCIATE for 0.0.0.0:0 follow the entry's
    nextsocks, and what a rule routes through a next server never leaves
    from the daemon itself."""

    def test_bind_and_udp_for_any_address_go_through_nextsocks(self):
        back_port, back = start_tarvex(self, direct_config)
        port, front = start_tarvex(self, lambda p: chained_config(p, "socks5", back_port))
        echo = UdpEcho("127.0.0.2")
        self.addCleanup(echo.close)
        any_address_udp_round(self, port, echo, lambda: front.log() + back.log())
        front.wait_log(re.escape("Doing socks5 udp request"))
        back.wait_log("UDP Assosiate request")
        bind_exchange(self, port, True, lambda: front.log() + back.log(), host="0.0.0.0")
        back.wait_log("BIND request")

    @unittest.skipIf(socks is None, "PySocks is not installed")
    def test_what_a_rule_routes_through_a_next_server_never_leaves_directly(self):
        # The user has no nextsocks: associations and BINDs for any address
        # are made here, and what the rule "via" decides inside them is
        # dropped. The next server is never asked (nothing listens there).
        config = ("[Global]\nbind 127.0.0.1:%%d\nlogfile tarvex.log\nloglevel 10\ntimeout 5\n"
                  "[Socks]\nnext socks5 127.0.0.1:%d 0\n"
                  "[Rules]\nvia allow both to 127.0.0.2 * through next\nrest allow both to * *\n"
                  "[User]\nip *\nrules via rest\n" % refused_port())
        port, d = start_tarvex(self, lambda p: config % p)
        routed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # would answer nothing
        self.addCleanup(routed.close)
        bind_any_port(routed, "127.0.0.2")
        echo = UdpEcho("127.0.0.1")
        self.addCleanup(echo.close)
        u = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.set_proxy(socks.SOCKS5, "127.0.0.1", port)
        u.settimeout(WAIT)
        for _ in range(3):
            u.sendto(b"past the next server", routed.getsockname())
        u.sendto(b"direct", ("127.0.0.1", echo.port))
        self.assertEqual(u.recvfrom(65535)[0], b"echo:direct", d.log())
        # The datagrams before it were handled before it, and none went out.
        routed.setblocking(False)
        with self.assertRaises(BlockingIOError):
            routed.recv(65535)
        d.wait_log(re.escape("Firewall: UDP to 127.0.0.2:%d dropped: its rule names the next "
                             "server next, which this association does not go through"
                             % routed.getsockname()[1]))
        u.close()
        d.wait_log(re.escape("Firewall: 2 more UDP datagrams dropped: their rules name a next "
                             "server this association does not go through"))
        self.assertEqual(d.log().count("dropped: its rule names"), 1)

        s = socks5_request(port, 2, "0.0.0.0", 0)
        self.addCleanup(s.close)
        first = socks5_reply(s)
        self.assertEqual(first[0], 0, d.log())
        peer = socket.socket()
        self.addCleanup(peer.close)
        peer.settimeout(WAIT)
        bind_any_port(peer, "127.0.0.2")
        peer.connect(("127.0.0.1", first[2]))
        self.assertEqual(socks5_reply(s)[:2], (2, "127.0.0.2"), d.log())
        d.wait_log(re.escape("Firewall: Peer 127.0.0.2:%d refused: its rule names the next server "
                             "next, which this BIND does not go through" % peer.getsockname()[1]))


if __name__ == "__main__":
    unittest.main()
