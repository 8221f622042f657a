"""Chaining through real outside next servers started by the tests on free
loopback ports: dante-server (SOCKS5, SOCKS4, UDP), microsocks (SOCKS5 with a
password) and tinyproxy (HTTP CONNECT with and without Basic authorization).
curl reaches a local HTTP server through tarvex and the next server, and the
next server's own log shows the connection."""

import base64
import re
import socket
import unittest

from chain_support import (BODY, Danted, HttpServer, Microsocks, Tinyproxy, UdpEcho,
                           any_address_udp_round, bind_exchange, chained_config, curl,
                           socks5_reply, socks5_request, start_tarvex)
from harness import WAIT, DaemonTest

try:
    import socks  # PySocks
except ImportError:
    socks = None


class RealUpstreamTest(DaemonTest):
    @classmethod
    def setUpClass(cls):
        cls.http = HttpServer()

    @classmethod
    def tearDownClass(cls):
        cls.http.close()

    def peer(self, kind, **kw):
        if kind.missing():
            self.skipTest("%s is not installed" % kind.binary)
        p = kind(**kw)
        self.addCleanup(p.stop)
        return p

    def tarvex(self, kind, next_port, methods="0", login=None, password=None, through=False):
        return start_tarvex(self, lambda p: chained_config(p, kind, next_port, methods, login,
                                                           password, through))

    def assert_fetched(self, port, daemon, socks4=False):
        status, body = curl(port, self.http.url(), socks4=socks4)
        self.assertEqual((status, body), (0, BODY), daemon.log())

    def assert_refused(self, port, daemon, code, text):
        s = socks5_request(port, 1, "127.0.0.1", self.http.port)
        self.addCleanup(s.close)
        reply = socks5_reply(s)
        self.assertIsNotNone(reply, daemon.log())
        self.assertEqual(reply[0], code, daemon.log())
        daemon.wait_log(re.escape(text))

    def test_curl_through_danted(self):
        dante = self.peer(Danted)
        # (kind of the next server, curl speaking SOCKS4 to tarvex, chosen by a rule)
        cases = [("socks5", False, False), ("socks4", False, False), ("socks5", True, False),
                 ("socks5", False, True), ("socks4", False, True)]
        for kind, socks4_client, through in cases:
            with self.subTest(kind=kind, socks4_client=socks4_client, through=through):
                port, daemon = self.tarvex(kind, dante.port, through=through)
                self.assert_fetched(port, daemon, socks4=socks4_client)
                dante.wait_log("tcp/connect")
                dante.wait_log("127.0.0.1.%d" % self.http.port)
                daemon.wait_log(re.escape("Doing socks%s connect request" % kind[-1]))
                if through:
                    daemon.wait_log("Request accepted by rule via")

    def test_bind_through_danted(self):
        dante = self.peer(Danted)
        for kind, socks5 in (("socks5", True), ("socks4", False)):
            with self.subTest(kind=kind, socks5_client=socks5):
                port, daemon = self.tarvex(kind, dante.port)
                bind_exchange(self, port, socks5, lambda: daemon.log() + dante.log())
                dante.wait_log("tcp/bind")

    def test_danted_refuses_a_login_it_does_not_know(self):
        # dante checks RFC 1929 logins against the system's accounts, which a
        # test does not touch: the refusal is what it can show.
        dante = self.peer(Danted, method="username")
        port, daemon = self.tarvex("socks5", dante.port, "2", "nosuchuser-h6", "wrong")
        self.assert_refused(port, daemon, 5, "Username/Password auth failed")

    def test_curl_through_microsocks_with_a_password(self):
        micro = self.peer(Microsocks, user="chain", password="micro-pw")
        port, daemon = self.tarvex("socks5", micro.port, "2", "chain", "micro-pw")
        self.assert_fetched(port, daemon)
        micro.wait_log("connected to 127.0.0.1:%d" % self.http.port)
        port, daemon = self.tarvex("socks5", micro.port, "2", "chain", "not-it")
        self.assert_refused(port, daemon, 5, "Username/Password auth failed")

    def test_curl_through_tinyproxy(self):
        for auth, through in ((False, False), (True, False), (True, True)):
            with self.subTest(basic_auth=auth, through=through):
                secret = "tiny-secret"
                proxy = self.peer(Tinyproxy, **({"user": "alice", "password": secret}
                                                if auth else {}))
                port, daemon = self.tarvex("httpproxy", proxy.port, "2" if auth else "0",
                                           "alice" if auth else None, secret if auth else None,
                                           through)
                self.assert_fetched(port, daemon)
                proxy.wait_log("CONNECT 127.0.0.1:%d" % self.http.port)
                if through:
                    daemon.wait_log("Request accepted by rule via")
                log = daemon.log()
                self.assertEqual("Proxy-Authorization: Basic ****" in log, auth, log)
                self.assertNotIn(secret, log)
                self.assertNotIn(base64.b64encode(b"alice:" + secret.encode()).decode(), log)

    def test_tinyproxy_asking_for_authorization(self):
        proxy = self.peer(Tinyproxy, user="alice", password="tiny-secret")
        # The entry has the login but does not offer method 2: no header sent.
        port, daemon = self.tarvex("httpproxy", proxy.port, "0", "alice", "tiny-secret")
        self.assert_refused(port, daemon, 2, "HTTP/1.0 407")
        status, body = curl(port, self.http.url())
        self.assertNotEqual(status, 0)

    @unittest.skipIf(socks is None, "PySocks is not installed")
    def test_udp_through_danted(self):
        dante = self.peer(Danted)
        echo = UdpEcho()
        self.addCleanup(echo.close)
        port, daemon = self.tarvex("socks5", dante.port, through=True)
        s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.set_proxy(socks.SOCKS5, "127.0.0.1", port)
        s.settimeout(WAIT)
        for payload in (b"first datagram", b"x" * 1200):
            s.sendto(payload, ("127.0.0.1", echo.port))
            data, sender = s.recvfrom(65535)
            self.assertEqual(data, b"echo:" + payload, daemon.log())
            self.assertEqual(sender, ("127.0.0.1", echo.port))
        dante.wait_log("udp/udpassociate")
        daemon.wait_log(re.escape("UDP request ok"))
        # A UDP ASSOCIATE for 0.0.0.0:0 goes through the entry's nextsocks.
        port, daemon = self.tarvex("socks5", dante.port)
        any_address_udp_round(self, port, echo, lambda: daemon.log() + dante.log())
        daemon.wait_log(re.escape("Doing socks5 udp request"))


if __name__ == "__main__":
    unittest.main()
