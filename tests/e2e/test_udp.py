"""UDP ASSOCIATE: datagrams both ways, the rules on every target and on
unknown senders, the client's address and port, fragments, datagrams too long
to relay whole, the address the relay listens on, and what ends an
association (and what does not)."""

import re
import socket
import struct
import threading
import unittest

from harness import bind_any_port, Daemon, WAIT, connect, closed_by_peer, free_port
from socksutil import (UdpEcho, ipv4_request, read_socks5_reply, socks5_greet, split_udp,
                       udp_header, user_log_fields)


def udp_socket(host="127.0.0.1"):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(WAIT)
    bind_any_port(u, host)
    return u


def outside_address():
    """A local IPv4 address that is not loopback, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))  # sends nothing; asks the routing table
        host = probe.getsockname()[0]
    except OSError:
        return None
    finally:
        probe.close()
    return None if host.startswith("127.") else host


class SizedReply:
    """Answers a datagram holding a number n with a datagram of n bytes."""

    def __init__(self, host="127.0.0.2"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bind_any_port(self.sock, host)
        self.host, self.port = host, self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
                self.sock.sendto(b"y" * int(data), addr)
            except (OSError, ValueError):
                return

    def close(self):
        self.sock.close()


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
        cls.local_echo = UdpEcho("127.0.0.1")  # on the client's own host
        cls.sized = SizedReply("127.0.0.2")
        cls.port = free_port()
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
               "[Rules]\nno9 deny udp to 127.0.0.9 *\nall allow both to * *\n"
               "[User]\nip 127.0.0.1\nrules no9 all\ntimeout 5\n" % cls.port)
        cls.daemon = Daemon(cfg)
        cls.daemon.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        for server in (cls.echo, cls.local_echo, cls.sized):
            server.close()

    def associate(self, host="0.0.0.0", port=0):
        s = connect(self.port)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(3, host, port))
        code, relay_host, relay_port = read_socks5_reply(s)
        self.assertEqual(code, 0)
        self.assertEqual(relay_host, "127.0.0.1")
        self.addCleanup(s.close)
        return s, (relay_host, relay_port)

    def echo_round(self, u, relay, payload, echo=None):
        echo = echo or self.echo
        u.sendto(udp_header(echo.host, echo.port) + payload, relay)
        data, sender = u.recvfrom(65536)
        self.assertEqual(sender, relay)
        self.assertEqual(split_udp(data), (echo.host, echo.port, b"echo:" + payload))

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
            # Linux takes 0.0.0.0 for this host: it would reach the echo on 127.0.0.1.
            ("this host", udp_header("0.0.0.0", self.local_echo.port) + b"x",
             "UDP to 0.0.0.0:%d denied: 0.0.0.0/8 is this host" % self.local_echo.port),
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

    def test_only_the_clients_own_port_is_the_client(self):
        s, relay = self.associate()
        first, second = udp_socket(), udp_socket()
        self.echo_round(first, relay, b"one")
        # Once the client's port is learned, another program on the client's
        # host is a peer like any other: its datagram goes to the client as
        # it came, and nowhere else.
        datagram = udp_header(self.echo.host, self.echo.port) + b"two"
        second.sendto(datagram, relay)
        data, _ = first.recvfrom(65536)
        self.assertEqual(split_udp(data), ("127.0.0.1", second.getsockname()[1], datagram))
        self.assertTrue(silent(second))
        self.assertTrue(silent(first))  # the echo never had it
        first.close()
        second.close()

    def test_peers_on_the_clients_host(self):
        # A service on the client's own address answers from its own port.
        for named in (False, True):
            with self.subTest(port_named_in_the_request=named):
                u = udp_socket()
                s, relay = self.associate("0.0.0.0", u.getsockname()[1] if named else 0)
                for payload in (b"one", b"two"):
                    self.echo_round(u, relay, payload, echo=self.local_echo)
                u.close()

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

    def test_what_the_request_names(self):
        # The request's port is the client's own only beside the client's own
        # address or none, and then it filters no peer: the rules do. Beside
        # any other address it names a target, the one peer admitted, and the
        # client's port is learned from its first datagram.
        cases = [
            # name, address named, port named (None: the client's own), peers by the rules
            ("nothing", "0.0.0.0", 0, True),
            ("own port", "0.0.0.0", None, True),
            ("own address and port", "127.0.0.1", None, True),
            ("a target", self.echo.host, self.echo.port, False),
        ]
        for name, host, port, by_rules in cases:
            with self.subTest(name):
                u, peer = udp_socket(), udp_socket("127.0.0.2")
                s, relay = self.associate(host, u.getsockname()[1] if port is None else port)
                for payload in (b"one", b"two"):
                    self.echo_round(u, relay, payload)
                peer.sendto(b"unasked", relay)
                if by_rules:
                    data, _ = u.recvfrom(65536)
                    self.assertEqual(split_udp(data),
                                     ("127.0.0.2", peer.getsockname()[1], b"unasked"))
                else:
                    self.daemon.wait_log(r"Rejecting UDP from unknown peer at 127.0.0.2:%d\n"
                                         % peer.getsockname()[1])
                    self.assertTrue(silent(u))
                self.echo_round(u, relay, b"three")
                for x in (u, peer, s):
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

    def test_what_ends_an_association(self):
        cases = [
            ("client connection closed", "The peer broke the connection"),
            ("client connection reset", r"Socket error: recv\(\) error Connection reset by peer"),
            ("bytes on the connection are discarded", None),
        ]
        for name, text in cases:
            with self.subTest(name):
                s, relay = self.associate()
                u = udp_socket()
                self.echo_round(u, relay, b"hello")
                if "reset" in name:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                    self.daemon.wait_log(text)
                elif text:
                    s.shutdown(socket.SHUT_WR)
                    self.assertTrue(closed_by_peer(s))
                    self.daemon.wait_log(text)
                else:
                    s.sendall(b"noise" * 100)
                    self.echo_round(u, relay, b"after noise")
                u.close()

    def test_one_datagram_never_ends_an_association(self):
        s, relay = self.associate()
        u = udp_socket()
        self.echo_round(u, relay, b"hello")
        peer = udp_socket("127.0.0.2")
        cases = [
            # name, sender, datagram, what the client gets, log text
            ("empty datagram from the client", u, b"", None, None),
            # A peer the rules allow may send nothing: the client gets the
            # header alone.
            ("empty datagram from a peer", peer, b"",
             udp_header("127.0.0.2", peer.getsockname()[1]), None),
            # The system refuses to send to port 0.
            ("target that cannot be sent to", u, udp_header(self.echo.host, 0) + b"x", None,
             "sendto()1 error Invalid argument"),
        ]
        for name, sender, datagram, answer, text in cases:
            with self.subTest(name):
                sender.sendto(datagram, relay)
                if answer is None:
                    self.assertTrue(silent(u))
                else:
                    self.assertEqual(u.recvfrom(65536)[0], answer)
                if text:
                    self.daemon.wait_log(re.escape(text))
                self.echo_round(u, relay, name.encode())
        self.assertNotIn("Null udp datagram", self.daemon.log())
        # Failures after the first are counted, and told at the end.
        for _ in range(50):
            u.sendto(udp_header(self.echo.host, 0) + b"x", relay)
        self.echo_round(u, relay, b"after fifty")
        s.close()
        # (Its lines are headed by the client's UDP port, once learned.)
        head = "<127.0.0.1:%d>: Socket error: " % u.getsockname()[1]
        self.daemon.wait_log(re.escape(head + "50 more UDP datagrams could not be sent"))
        self.assertEqual(self.daemon.log().count(head + "sendto()1"), 1)
        u.close()
        peer.close()

    def test_datagrams_too_long_to_relay_whole_are_dropped(self):
        # The relay takes datagrams of up to 31743 bytes, header included.
        s, relay = self.associate()
        u = udp_socket()
        to_echo = udp_header(self.echo.host, self.echo.port)
        to_sized = udp_header(self.sized.host, self.sized.port)
        cases = [
            # name, datagram, length of the payload the client gets back, log text
            ("largest from the client", to_echo + b"x" * 31733, 31738, None),
            ("one byte more", to_echo + b"x" * 31734, None,
             "UDP datagram of 31744 bytes from 127.0.0.1:%d is over 31743, dropped"
             % u.getsockname()[1]),
            ("largest from a peer", to_sized + b"31743", 31743, None),
            ("one byte more from a peer", to_sized + b"31744", None,
             "UDP datagram of 31744 bytes from 127.0.0.2:%d is over 31743, dropped"
             % self.sized.port),
        ]
        for name, datagram, answer, text in cases:
            with self.subTest(name):
                u.sendto(datagram, relay)
                if answer is None:
                    self.assertTrue(silent(u))
                    self.daemon.wait_log(re.escape(text))
                else:
                    data, _ = u.recvfrom(65536)
                    self.assertEqual(len(split_udp(data)[2]), answer)
                self.echo_round(u, relay, name.encode())
        u.close()

    def test_relay_listens_only_where_the_client_reached_the_daemon(self):
        s, relay = self.associate()
        u = udp_socket()
        self.echo_round(u, relay, b"on 127.0.0.1")
        # The same port on another local address is not the relay.
        u.sendto(udp_header(self.echo.host, self.echo.port) + b"elsewhere",
                 ("127.0.0.2", relay[1]))
        try:
            self.assertTrue(silent(u))
        except ConnectionRefusedError:
            pass  # what the system says when no socket takes it
        # Peers are still reached wherever they are, also off the loopback
        # network that the relay's own address belongs to.
        outside = outside_address()
        if outside is None:
            self.skipTest("no local address outside the loopback network")
        far = UdpEcho(outside)
        self.addCleanup(far.close)
        self.echo_round(u, relay, b"far away", echo=far)
        u.close()

if __name__ == "__main__":
    unittest.main()
