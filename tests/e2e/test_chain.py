"""Two tarvex daemons in a row, the second the next server of the first: the
cases no outside server covers, BIND through a next server among them."""

import os
import re
import socket
import threading
import unittest

from chain_support import (BODY, HttpServer, UdpEcho, bind_exchange, chained_config, curl,
                           direct_config, socks5_reply, socks5_request, start_tarvex)
from harness import EXAMPLE_MODULE, WAIT, DaemonTest, recv_exact
from socksutil import Server, echo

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


if __name__ == "__main__":
    unittest.main()
