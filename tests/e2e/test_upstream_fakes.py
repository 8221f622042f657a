"""Chaining through fake next servers that answer what real servers will not:
the reply code a SOCKS client gets for each, and the data relayed after a
granted request."""

import base64
import re
import socket
import struct
import unittest

from chain_support import (RESET, FakeNextServer, chained_config, socks4_connect, socks5_reply,
                           socks5_request, start_tarvex)
from harness import DaemonTest, closed_by_peer, recv_exact

V5_OK = b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"
HTTP_END = b"\r\n\r\n"

# name, kind, methods, login, password, script, echo, code, log text
CASES = [
    ("method 255", "socks5", "0", None, None,
     [(3, 0, b"\x05\xff")], False, 5, "Wrong response from socks server"),
    ("method not offered", "socks5", "0", None, None,
     [(3, 0, b"\x05\x02")], False, 5, "Wrong auth method returned"),
    ("method 2 chosen, no password in the entry", "socks5", "0,2", "bob", None,
     [(4, 0, b"\x05\x02")], False, 5, "Username/Password auth failed"),
    ("reply name split across two segments", "socks5", "0", None, None,
     [(3, 0, b"\x05\x00"), (10, 0, b"\x05\x00\x00\x03\x09loca"),
      (0, True, b"lhost\x00\x50")], True, 0, "Adress: localhost (127.0.0.1:80)"),
    ("reply naming a one-character host", "socks5", "0", None, None,
     [(3, 0, b"\x05\x00"), (10, 0, b"\x05\x00\x00\x03\x010\x00\x50")], True, 0,
     "Receiving Socks response"),
    ("IPv6 reply", "socks5", "0", None, None,
     [(3, 0, b"\x05\x00"), (10, 0, b"\x05\x00\x00\x04" + bytes(18))], False, 1,
     "IPv6 Adress format - Not Supported"),
    ("reply field 4 passed through", "socks5", "0", None, None,
     [(3, 0, b"\x05\x00"), (10, 0, V5_OK[:1] + b"\x04" + V5_OK[2:])], False, 4,
     "Receiving Socks response"),
    ("SOCKS4 request rejected", "socks4", "0", None, None,
     [(9, 0, b"\x00\x5b" + bytes(6))], False, 5, "Request rejected by socks server"),
    ("HTTP 407", "httpproxy", "0", None, None,
     [(HTTP_END, 0, b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")], False, 2,
     "Receiving from proxy"),
    ("HTTP blank line straddling two chunks", "httpproxy", "0", None, None,
     [(HTTP_END, 0, b"HTTP/1.1 200 Connection established\r\n\r"), (0, True, b"\n")],
     True, 0, "The result is 0"),
    ("HTTP proxy closing before the blank line", "httpproxy", "0", None, None,
     [(HTTP_END, 0, b"HTTP/1.1 200 Connection established\r\n")], False, 255,
     "Peer broke connection"),
    ("HTTP proxy resetting inside its answer", "httpproxy", "0", None, None,
     [(HTTP_END, 0, b"HTTP/1.1 200 Connection established\r\n"), (0, True, RESET)], False, 255,
     "recv() error Connection reset by peer"),
]


class FakeNextServerTest(DaemonTest):
    def chain(self, kind, methods, login, password, script, echo):
        fake = FakeNextServer(script, echo=echo)
        self.addCleanup(fake.close)
        port, daemon = start_tarvex(
            self, lambda p: chained_config(p, kind, fake.port, methods, login, password))
        return fake, port, daemon

    def test_reply_codes_seen_by_a_socks5_client(self):
        for name, kind, methods, login, password, script, echo, code, text in CASES:
            with self.subTest(name):
                fake, port, daemon = self.chain(kind, methods, login, password, script, echo)
                s = socks5_request(port, 1, "127.0.0.1", 80)
                self.addCleanup(s.close)
                reply = socks5_reply(s)
                self.assertIsNotNone(reply, daemon.log())
                self.assertEqual(reply[0], code, daemon.log())
                daemon.wait_log(re.escape(text))
                if code == 0:
                    # The tunnel carries data both ways, nothing lost or added.
                    s.sendall(b"ping through the chain")
                    self.assertEqual(recv_exact(s, 22), b"ping through the chain")
                else:
                    self.assertTrue(closed_by_peer(s))

    def test_socks4_client_gets_91_for_any_failure(self):
        fake, port, daemon = self.chain("httpproxy", "0", None, None,
                                        [(HTTP_END, 0, b"HTTP/1.0 407 No\r\n\r\n")], False)
        s, code = socks4_connect(port, "127.0.0.1", 80)
        self.addCleanup(s.close)
        self.assertEqual(code, 91, daemon.log())

    def test_request_bytes_towards_the_next_server(self):
        # SOCKS5: greeting with the configured methods in order, then an IPv4
        # CONNECT; HTTP: the CONNECT line with the dotted address.
        cases = [
            ("socks5", "2,0", [(4, 0, b"\x05\x00"), (10, 0, V5_OK)],
             b"\x05\x02\x02\x00" + struct.pack("!BBBB4sH", 5, 1, 0, 1,
                                               socket.inet_aton("127.0.0.1"), 4321)),
            ("socks4", "0", [(9, 0, b"\x00\x5a" + bytes(6))],
             struct.pack("!BBH4s", 4, 1, 4321, socket.inet_aton("127.0.0.1")) + b"\0"),
            ("httpproxy", "0", [(HTTP_END, 0, b"HTTP/1.0 200 OK\r\n\r\n")],
             b"CONNECT 127.0.0.1:4321 HTTP/1.0\r\n\r\n"),
        ]
        for kind, methods, script, expected in cases:
            with self.subTest(kind):
                fake, port, daemon = self.chain(kind, methods, None, None, script, True)
                s = socks5_request(port, 1, "127.0.0.1", 4321)
                self.addCleanup(s.close)
                self.assertEqual(socks5_reply(s)[0], 0, daemon.log())
                self.assertEqual(fake.received[0], expected)

    def test_login_towards_a_socks5_next_server(self):
        # RFC 1929 with the entry's login and password; either version byte of
        # the answer is taken, any non-zero status refuses.
        login = b"\x01\x03bob\x06pw-one"
        cases = [("status 1,0", b"\x01\x00", 0), ("status 5,0", b"\x05\x00", 0),
                 ("status 1,1", b"\x01\x01", 5)]
        for name, answer, code in cases:
            with self.subTest(name):
                script = [(3, 0, b"\x05\x02"), (len(login), 0, answer), (10, 0, V5_OK)]
                fake, port, daemon = self.chain("socks5", "2", "bob", "pw-one", script, True)
                s = socks5_request(port, 1, "127.0.0.1", 80)
                self.addCleanup(s.close)
                self.assertEqual(socks5_reply(s)[0], code, daemon.log())
                self.assertTrue(fake.received[0].startswith(b"\x05\x01\x02" + login))
                if code:
                    daemon.wait_log(re.escape("Username/Password auth failed"))

    def test_http_authorization_sent_but_never_logged(self):
        secret = "fake-secret"
        token = base64.b64encode(b"alice:" + secret.encode())
        fake, port, daemon = self.chain("httpproxy", "0,2", "alice", secret,
                                        [(HTTP_END, 0, b"HTTP/1.1 200 OK\r\n\r\n")], True)
        s = socks5_request(port, 1, "127.0.0.1", 80)
        self.addCleanup(s.close)
        self.assertEqual(socks5_reply(s)[0], 0, daemon.log())
        self.assertEqual(fake.received[0], b"CONNECT 127.0.0.1:80 HTTP/1.0\r\n"
                         b"Proxy-Authorization: Basic " + token + b"\r\n\r\n")
        daemon.wait_log(re.escape("Proxy-Authorization: Basic ****"))
        log = daemon.log()
        self.assertNotIn(token.decode(), log)
        self.assertNotIn(secret, log)

    def test_wrong_kinds_are_refused_without_a_connection(self):
        for kind, command in (("httpproxy", 2), ("httpproxy", 3), ("socks4", 3)):
            with self.subTest(kind=kind, command=command):
                fake, port, daemon = self.chain(kind, "0", None, None, [], False)
                # 0.0.0.0:0 would be allowed without asking for a next server.
                s = socks5_request(port, command, "127.0.0.1", 9)
                self.addCleanup(s.close)
                self.assertEqual(socks5_reply(s)[0], 7, daemon.log())
                self.assertEqual(fake.accepted, 0)


if __name__ == "__main__":
    unittest.main()
