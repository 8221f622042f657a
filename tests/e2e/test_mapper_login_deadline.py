"""The login exchange of a TCP mapper has a deadline in all: the mapper's
timeout, or 30 seconds without one, however the client spends it. A client
that sends one byte now and then, each well within the timeout, is closed
all the same; the relay after a login keeps its own limits."""

import select
import socket
import time
import unittest

from harness import DaemonTest, WAIT, connect, recv_exact
from mapper_support import head, start_with_mappers
from socks_login_common import password_request
from socksutil import Server, digest_b64, echo

# Gap between two bytes of a trickling client: far below the timeout of 2 s
# that each wait of the exchange has.
STEP = 0.5
# The exchange of a mapper without timeout.
DEFAULT_LIMIT = 30.0


def closed(sock):
    """Whether the peer has closed sock (nothing else is ever sent to it)."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(1) == b""
    except OSError:
        return True


def trickle(socks, seconds):
    """Sends the socks one byte each, every STEP, for at most seconds; the
    time after the start at which each one was closed (None: never)."""
    started = time.monotonic()
    ends = [None] * len(socks)
    while time.monotonic() - started < seconds and None in ends:
        for i, s in enumerate(socks):
            if ends[i] is None and closed(s):
                ends[i] = time.monotonic() - started
            elif ends[i] is None:
                try:
                    s.sendall(b"a")
                except OSError:
                    ends[i] = time.monotonic() - started
        time.sleep(STEP)
    return ends


class LoginDeadlineTest(DaemonTest):
    def test_a_trickling_login_is_closed_at_the_deadline(self):
        echo_server = Server(echo)
        self.addCleanup(echo_server.close)
        section = ("[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\nauth 2\nlogins alice\n%s"
                   "dest ips 127.0.0.1:%d\n")
        (limited, unlimited), d = start_with_mappers(
            self, lambda p: head() + "[Logins]\nalice alice %s\n" % digest_b64("secret") +
            section % (p[0], "timeout 2\n", echo_server.port) +
            section % (p[1], "", echo_server.port), ["tcp", "tcp"])
        socks = []
        for port in (limited, unlimited):
            s = connect(port)
            self.addCleanup(s.close)
            s.sendall(b"\x01\x01\x02")
            self.assertEqual(recv_exact(s, 2), b"\x01\x02")
            # A user name of 255 bytes: the password never comes.
            s.sendall(b"\x01\xff")
            socks.append(s)
        started = time.monotonic()
        ends = trickle(socks, DEFAULT_LIMIT + 3 * WAIT)
        self.assertIsNotNone(ends[0], d.log())
        self.assertGreater(ends[0], 1.5)
        self.assertLess(ends[0], 2 + WAIT / 2)
        self.assertIsNotNone(ends[1], d.log())
        self.assertGreater(ends[1], DEFAULT_LIMIT - 1)
        self.assertLess(time.monotonic() - started, DEFAULT_LIMIT + 3 * WAIT)
        # After the login the relay has the mapper's timeout for each wait,
        # and no deadline: a client that pauses now and then stays past it.
        with connect(limited) as s:
            s.sendall(b"\x01\x01\x02" + password_request("alice", "secret"))
            self.assertEqual(recv_exact(s, 4), b"\x01\x02\x01\x00")
            for word in (b"one", b"two", b"three"):
                s.sendall(word)
                self.assertEqual(recv_exact(s, len(word)), word, d.log())
                time.sleep(1.2)

if __name__ == "__main__":
    unittest.main()
