"""BIND: both replies, the peer check for a named peer, for 0.0.0.0 (the
rules decide) and for a wrong peer, and the SOCKS4 form."""

import re
import signal
import socket
import struct
import time
import unittest

from harness import (bind_any_port, Daemon, WAIT, connect, closed_by_peer, free_port, recv_exact, wait_delivered,
                     wait_far_end, wait_until)
from socksutil import (ipv4_request, read_socks4_reply, read_socks5_reply, socks4_request,
                       socks5_greet)


def peer_connect(host, port, source):
    """The host that the BIND waits for: connects to the announced address."""
    s = socket.socket()
    s.settimeout(WAIT)
    bind_any_port(s, source)
    s.connect(("127.0.0.1" if host == "0.0.0.0" else host, port))
    return s


def announced(daemon, s, read=read_socks5_reply, ok=0):
    """The first reply of a BIND; one that refuses for want of a free port to
    listen on skips the test."""
    first = read(s)
    if first[0] != ok:
        daemon.skip_if_out_of_ports()
    return first


class BindTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
               "[Rules]\nno7 deny both to 127.0.0.7 *\nall allow both to * *\n"
               "[User]\nip 127.0.0.1\nrules no7 all\ntimeout 5\n"
               # A client whose own time-out is shorter than a slow peer.
               "[User]\nip 127.0.0.4\nrules all\ntimeout 1\n" % cls.port)
        cls.daemon = Daemon(cfg)
        cls.daemon.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_socks5_bind(self):
        cases = [
            # name, address in the request, peer's source address, second code
            ("named peer", "127.0.0.1", "127.0.0.1", 0),
            ("any peer the rules allow", "0.0.0.0", "127.0.0.1", 0),
            ("wrong peer", "127.0.0.5", "127.0.0.1", 2),
            ("peer the rules deny", "0.0.0.0", "127.0.0.7", 2),
        ]
        for name, named, source, code in cases:
            with self.subTest(name):
                s = connect(self.port)
                self.assertEqual(socks5_greet(s), b"\x05\x00")
                s.sendall(ipv4_request(2, named, 0 if named == "0.0.0.0" else 4000))
                first = announced(self.daemon, s)
                self.assertEqual(first[0], 0)
                self.assertNotEqual(first[2], 0)
                peer = peer_connect(first[1], first[2], source)
                second = read_socks5_reply(s)
                self.assertEqual(second, (code, source, peer.getsockname()[1]))
                if code == 0:
                    peer.sendall(b"from peer")
                    self.assertEqual(recv_exact(s, 9), b"from peer")
                    s.sendall(b"to peer")
                    self.assertEqual(recv_exact(peer, 7), b"to peer")
                else:
                    self.daemon.wait_log(r"Wrong peer connected : %s:%d"
                                         % (source, peer.getsockname()[1]))
                    self.assertTrue(closed_by_peer(s))
                peer.close()
                s.close()

    def test_peer_wait_ignores_the_client_time_out(self):
        s = socket.socket()
        s.settimeout(WAIT)
        bind_any_port(s, "127.0.0.4")
        s.connect(("127.0.0.1", self.port))
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(2, "127.0.0.1", 4000))
        first = announced(self.daemon, s)
        self.assertEqual(first[0], 0)
        time.sleep(2)  # twice the client's time-out
        peer = peer_connect(first[1], first[2], "127.0.0.1")
        second = read_socks5_reply(s)
        self.assertEqual(second, (0, "127.0.0.1", peer.getsockname()[1]))
        peer.close()
        s.close()

    def test_client_leaving_ends_the_peer_wait_at_once(self):
        cases = [
            # name, what the client does after the first reply
            ("closed", lambda s: s.close()),
            ("sent a little, then closed its sending", lambda s: (s.sendall(b"bye"),
                                                                  s.shutdown(socket.SHUT_WR))),
        ]
        for name, leave in cases:
            with self.subTest(name):
                s = connect(self.port)
                tag = "127.0.0.1:%d " % s.getsockname()[1]
                self.assertEqual(socks5_greet(s), b"\x05\x00")
                s.sendall(ipv4_request(2, "127.0.0.1", 4000))
                first = announced(self.daemon, s)
                self.assertEqual(first[0], 0)
                leave(s)
                # Its end is written long before the 120 seconds of the wait,
                # and the second port is gone.
                self.assertTrue(wait_until(lambda: tag in self.daemon.read("user.log")),
                                self.daemon.log())
                with self.assertRaises(ConnectionRefusedError):
                    peer_connect(first[1], first[2], "127.0.0.1")
                s.close()
        self.daemon.wait_log("The client broke the connection before the peer came", count=2)
        # Bytes alone do not end it: they reach the peer once it comes.
        s = connect(self.port)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(2, "127.0.0.1", 4000))
        first = announced(self.daemon, s)
        s.sendall(b"early")
        wait_delivered(s)
        peer = peer_connect(first[1], first[2], "127.0.0.1")
        self.assertEqual(read_socks5_reply(s)[0], 0)
        self.assertEqual(recv_exact(peer, 5), b"early")
        peer.close()
        s.close()

    def test_a_client_gone_before_the_first_reply(self):
        # The client resets its connection right behind its request: the
        # first reply cannot go out, and the port opened for the peer is
        # closed with the client, not left listening.
        d = self.daemon
        before = len(re.findall(r"Binded at ", d.log()))
        ended = r"Socket error: (?:send\(\) error |The client broke the connection before)"
        ends = len(re.findall(ended, d.log()))
        s = connect(self.port)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(ipv4_request(2, "127.0.0.1", 4000))
        s.close()
        d.wait_log(r"Binded at ", count=before + 1)
        bound = int(re.findall(r"Binded at [\d.]+:(\d+)\n", d.log())[before])
        # (Where the reset comes only after the reply has gone, the wait for
        # the peer sees the client leave instead.)
        d.wait_log(ended, count=ends + 1)

        def refused():
            try:
                socket.create_connection(("127.0.0.1", bound), timeout=1).close()
                return False
            except ConnectionRefusedError:
                return True
        self.assertTrue(wait_until(refused), d.log())

    def test_socks4_bind_replies(self):
        for named, code in (("127.0.0.1", 90), ("127.0.0.5", 91)):
            with self.subTest(code=code):
                s = connect(self.port)
                s.sendall(socks4_request(2, named, 4000, b"someone"))
                first = announced(self.daemon, s, read_socks4_reply, 90)
                self.assertEqual(first[0], 90)
                peer = peer_connect(first[1], first[2], "127.0.0.1")
                # The second reply names the host that connected, right or wrong.
                second = read_socks4_reply(s)
                self.assertEqual(second, (code, "127.0.0.1", peer.getsockname()[1]))
                if code == 90:
                    peer.sendall(b"x")
                    self.assertEqual(recv_exact(s, 1), b"x")
                else:
                    self.assertTrue(closed_by_peer(s))
                peer.close()
                s.close()
        self.daemon.wait_log(r"Found gate 16777343\n")


class BindCancelTest(unittest.TestCase):
    def test_cancel_ends_the_peer_wait_after_the_client_spoke(self):
        port = free_port()
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 10\n"
               "[Rules]\nall allow both to * *\n[User]\nip 127.0.0.1\nrules all\n%s")
        d = Daemon(cfg % (port, ""))
        self.addCleanup(d.stop)
        d.wait_listening(port)
        s = connect(port)
        self.addCleanup(s.close)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(2, "127.0.0.1", 4000))
        self.assertEqual(announced(d, s)[0], 0)
        d.wait_log("Waiting for peer connect\n")
        # Bytes from the client make its connection readable for the rest of
        # the wait; a cancel must still end it long before the 120 seconds.
        s.sendall(b"early")
        wait_far_end(s, lambda _, unread: unread == 5, "got the bytes")
        d.wait_log("Waiting for config requests\n")
        d.write("tarvex.cfg", cfg % (port, "denyproto socks5\n"))
        d.signal(signal.SIGHUP)
        d.wait_log("Client changed on config rereading")
        # The cancel closes the connection at once; the client's thread must
        # also leave its wait then, not when the 120 seconds are over.
        self.assertTrue(closed_by_peer(s))
        d.wait_log(r"select\(\) error Interrupted system call")


if __name__ == "__main__":
    unittest.main()
