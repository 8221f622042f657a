"""UDP ASSOCIATE: datagrams both ways, the rules on every target and on
unknown senders, the learned client port, fragments, and the ends of an
association."""

import socket
import unittest

from harness import Daemon, WAIT, connect, closed_by_peer, free_port
from socksutil import (UdpEcho, ipv4_request, read_socks5_reply, socks5_greet, split_udp,
                       udp_header, user_log_fields)


def udp_socket(host="127.0.0.1"):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(WAIT)
    u.bind((host, 0))
    return u


def silent(u, timeout=0.3):
    u.settimeout(timeout)
    try:
        u.recvfrom(65536)
        return False
    except socket.timeout:
        return True
    finally:
        u.settimeout(WAIT)


class UdpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho("127.0.0.2")
        cls.port = free_port()
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
               "[Rules]\nno9 deny udp to 127.0.0.9 *\nall allow both to * *\n"
               "[User]\nip 127.0.0.1\nrules no9 all\ntimeout 5\n" % cls.port)
        cls.daemon = Daemon(cfg)
        cls.daemon.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.echo.close()

    def associate(self, host="0.0.0.0", port=0):
        s = connect(self.port)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(3, host, port))
        code, relay_host, relay_port = read_socks5_reply(s)
        self.assertEqual(code, 0)
        self.assertEqual(relay_host, "127.0.0.1")
        self.addCleanup(s.close)
        return s, (relay_host, relay_port)

    def echo_round(self, u, relay, payload):
        u.sendto(udp_header(self.echo.host, self.echo.port) + payload, relay)
        data, sender = u.recvfrom(65536)
        self.assertEqual(sender, relay)
        self.assertEqual(split_udp(data), (self.echo.host, self.echo.port, b"echo:" + payload))

    def test_datagrams_and_targets(self):
        s, relay = self.associate()
        u = udp_socket()
        self.echo_round(u, relay, b"first")
        cases = [
            # name, datagram, log text
            ("denied target", udp_header("127.0.0.9", 7) + b"x", "UDP to 127.0.0.9:7 denied"),
            ("fragment", b"\0\0\x01\x01" + udp_header(self.echo.host, self.echo.port)[4:] + b"x",
             None),
            ("unknown address type", b"\0\0\0\x04" + bytes(18) + b"x", None),
            # Shorter than the header they announce.
            ("header only begun", b"\0\0\0", None),
            ("address cut short", b"\0\0\0\x01\x7f\0\0", None),
            ("name longer than the datagram", b"\0\0\0\x03\x40local", None),
        ]
        for name, datagram, text in cases:
            with self.subTest(name):
                u.sendto(datagram, relay)
                self.assertTrue(silent(u))
                if text:
                    self.daemon.wait_log(text)
                # The association goes on.
                self.echo_round(u, relay, name.encode())
        u.close()

    def test_replies_go_to_the_port_of_the_first_datagram(self):
        s, relay = self.associate()
        first, second = udp_socket(), udp_socket()
        self.echo_round(first, relay, b"one")
        # From another port of the client's address: still the client's,
        # but the answer goes to where the first datagram came from.
        second.sendto(udp_header(self.echo.host, self.echo.port) + b"two", relay)
        data, _ = first.recvfrom(65536)
        self.assertEqual(split_udp(data)[2], b"echo:two")
        self.assertTrue(silent(second))
        first.close()
        second.close()

    def test_request_port_is_the_client_port_from_the_start(self):
        # As RFC clients do: the request names the client's own UDP port.
        u = udp_socket()
        s, relay = self.associate("0.0.0.0", u.getsockname()[1])
        # A peer that the rules allow reaches the client before it sent anything.
        peer = udp_socket("127.0.0.2")
        peer.sendto(b"unasked", relay)
        data, _ = u.recvfrom(65536)
        self.assertEqual(split_udp(data), ("127.0.0.2", peer.getsockname()[1], b"unasked"))
        # A peer that the rules deny does not.
        denied = udp_socket("127.0.0.9")
        denied.sendto(b"intruder", relay)
        self.daemon.wait_log(r"Rejecting UDP from unknown peer at 127.0.0.9:%d"
                             % denied.getsockname()[1])
        self.assertTrue(silent(u))
        self.echo_round(u, relay, b"still there")
        for x in (u, peer, denied):
            x.close()

    def test_user_log_counts(self):
        # bytes_out: what went to peers without its header; bytes_in: what
        # came back from them.
        s, relay = self.associate()
        u = udp_socket()
        self.echo_round(u, relay, b"hello")
        self.echo_round(u, relay, b"abc")
        tag = "127.0.0.1:%d " % u.getsockname()[1]
        s.close()
        fields = user_log_fields(self.daemon, tag)
        self.assertIsNotNone(fields, self.daemon.read("user.log"))
        self.assertEqual(fields[7:9], ["18", "8"])
        u.close()

    def test_ends_of_an_association(self):
        cases = [
            ("empty datagram", "Null udp datagram. Bailing out"),
            ("client connection closed", "The peer broke the connection"),
            ("bytes on the connection are discarded", None),
        ]
        for name, text in cases:
            with self.subTest(name):
                s, relay = self.associate()
                u = udp_socket()
                self.echo_round(u, relay, b"hello")
                if name == "empty datagram":
                    u.sendto(b"", relay)
                    self.assertTrue(closed_by_peer(s))
                elif name == "client connection closed":
                    s.shutdown(socket.SHUT_WR)
                    self.assertTrue(closed_by_peer(s))
                else:
                    s.sendall(b"noise" * 100)
                    self.echo_round(u, relay, b"after noise")
                if text:
                    self.daemon.wait_log(text)
                u.close()


if __name__ == "__main__":
    unittest.main()
