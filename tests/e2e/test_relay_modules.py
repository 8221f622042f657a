"""The relays with extension functions of the example module: its XOR coder
on the client's side of TCP and UDP relays, and its handler that drops
chunks beginning with DROP and ends the relay on END."""

import os
import socket
import unittest

from harness import (bind_any_port, EXAMPLE_MODULE, Daemon, WAIT, closed_by_peer, connect, free_port, recv_exact,
                     wait_consumed)
from socksutil import (Server, UdpEcho, client_tag, ipv4_request, read_socks5_reply, split_udp,
                       udp_header, user_log_fields)

XOR = 85  # the example coder's default byte


def xor(data):
    return bytes(b ^ XOR for b in data)


def answer_each_chunk(conn):
    """Answers every chunk with what arrived, so that the test sees what the
    daemon forwarded after decoding."""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(b"got:" + data)


@unittest.skipUnless(os.path.exists(EXAMPLE_MODULE), "example module not built")
class RelayModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(answer_each_chunk)
        cls.addClassCleanup(cls.server.close)
        cls.port = free_port()
        # 127.0.0.1: the module's method (its coder on every chunk) and its
        # DROP/END handler; 127.0.0.2: no method, only the handler.
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
               "[Auth]\n130 {m} 2 3 4\n"
               "[Rules]\nall allow both to * *\n"
               "[User]\nip 127.0.0.1\nauth 130\nhandler {m} 10\nrules all\ntimeout 5\n"
               "[User]\nip 127.0.0.2\nhandler {m} 10\nrules all\ntimeout 5\n"
               % cls.port).replace("{m}", EXAMPLE_MODULE)
        cls.daemon = Daemon(cfg)
        cls.addClassCleanup(cls.daemon.stop)
        cls.daemon.wait_listening(cls.port)

    def open(self, source, request):
        s = socket.socket()
        s.settimeout(WAIT)
        bind_any_port(s, source)
        s.connect(("127.0.0.1", self.port))
        self.addCleanup(s.close)
        if source == "127.0.0.1":
            s.sendall(b"\x05\x01\x82")
            self.assertEqual(recv_exact(s, 2), b"\x05\x82")
            s.sendall(b"EXAMPLE!")
            self.assertEqual(recv_exact(s, 1), b"\x00")
        else:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        s.sendall(request)
        reply = read_socks5_reply(s)
        self.assertEqual(reply[0], 0)
        return s, reply

    def exchange(self, s, coded, chunk):
        """Sends one chunk and returns the answer, both in the clear."""
        code = xor if coded else (lambda b: b)
        s.sendall(code(chunk))
        return code(recv_exact(s, len(chunk) + 4))

    def test_tcp_coder_and_handler(self):
        for source, coded in (("127.0.0.1", True), ("127.0.0.2", False)):
            with self.subTest(coded=coded):
                s, _ = self.open(source, ipv4_request(1, "127.0.0.1", self.server.port))
                tag = client_tag(s)
                self.assertEqual(self.exchange(s, coded, b"hello"), b"got:hello")
                # A dropped chunk goes nowhere; the next one does.
                s.sendall(xor(b"DROP this") if coded else b"DROP this")
                wait_consumed(s)  # a chunk of its own
                self.assertEqual(self.exchange(s, coded, b"after"), b"got:after")
                s.sendall(xor(b"END") if coded else b"END")
                self.assertTrue(closed_by_peer(s))
                fields = user_log_fields(self.daemon, tag)
                self.assertIsNotNone(fields, self.daemon.read("user.log"))
                # Sent: hello, after; received: their answers.
                self.assertEqual(fields[7:9], ["18", "10"])

    def test_udp_coder(self):
        echo = UdpEcho("127.0.0.2")
        self.addCleanup(echo.close)
        s, (_, _, relay_port) = self.open("127.0.0.1", ipv4_request(3, "0.0.0.0", 0))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(WAIT)
        bind_any_port(u, "127.0.0.1")
        self.addCleanup(u.close)
        # The coder sees whole datagrams, header included.
        u.sendto(xor(udp_header(echo.host, echo.port) + b"coded"), ("127.0.0.1", relay_port))
        data, _ = u.recvfrom(65536)
        self.assertEqual(split_udp(xor(data)), (echo.host, echo.port, b"echo:coded"))
        # A datagram in the clear decodes into a header that makes no sense.
        u.sendto(udp_header(echo.host, echo.port) + b"plain", ("127.0.0.1", relay_port))
        u.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            u.recvfrom(65536)


if __name__ == "__main__":
    unittest.main()
