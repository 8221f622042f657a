"""SOCKS5 method negotiation and password login against the real daemon."""

import os
import re
import socket
import threading
import time
import unittest

import socks  # PySocks

from harness import (bind_any_port, EXAMPLE_MODULE, TARVEX, Daemon, WAIT, closed_by_peer, free_port, recv_exact,
                     send_pieces, wait_until)
from socks_login_common import client_from, digest, greet, password_request
from soak_support import listening

# Each client address below is covered by one User entry.
OPEN = "127.0.0.2"        # auth 0, timeout 1
PASSWORD = "127.0.0.3"    # auth 2 with the alice login
NO_LOGINS = "127.0.0.4"   # auth 2, no logins
NO_MODULE = "127.0.0.5"   # auth 130, no such Auth method
DENY5 = "127.0.0.7"       # denyproto socks5
NO_LIMIT = "127.0.0.11"   # auth 0, no timeout
NO_SUCH_METHOD = "127.0.0.12"  # auth 5: neither built in nor a module's
UNKNOWN = "127.0.0.1"     # only a host-pattern entry names it: never chosen

CONFIG = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog users.log
loglevel 10

[Logins]
alice alice {alice}
nodigest bob

[User]
ip localhost
auth 0

[User]
ip {OPEN}
auth 0
timeout 1

[User]
ip {PASSWORD}
auth 2
logins alice nodigest
timeout 5

[User]
ip {NO_LOGINS}
auth 2

[User]
ip {NO_MODULE}
auth 130

[User]
ip {DENY5}
denyproto socks5

[User]
ip {NO_LIMIT}

[User]
ip {NO_SUCH_METHOD}
auth 5
"""


class Socks5Login(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.d = Daemon(CONFIG.format(port=cls.port, alice=digest("secret"), **globals()))
        cls.addClassCleanup(cls.d.stop)
        assert wait_until(lambda: listening(cls.d.proc.pid, cls.port)), cls.d.log()

    def client(self, source):
        s = client_from(source, self.port)
        self.addCleanup(s.close)
        return s

    def count(self, text):
        return self.d.log().count(text)

    def user_log_line(self, sock):
        """The user log line of the client whose local port sock used."""
        rx = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d %s:%d (ok|err) (\S+) (\S+) \d+ \d+ \d+$"
                        % (re.escape(sock.getsockname()[0]), sock.getsockname()[1]), re.M)
        m = wait_until(lambda: rx.search(self.d.read("users.log")))
        self.assertTrue(m, "no user log line; user log:\n" + self.d.read("users.log"))
        return m.groups()

    def test_method_choice(self):
        # (client, offered methods, expected choice)
        cases = [
            (OPEN, [0], 0),
            (OPEN, [2], 255),
            (OPEN, [2, 1, 0], 0),
            (PASSWORD, [0, 2], 2),  # no preference for 0
            (PASSWORD, [0], 255),
            (PASSWORD, [], 255),
        ]
        for source, methods, choice in cases:
            with self.subTest(source=source, methods=methods):
                before = self.count("No acceptable auth method found\n")
                s = self.client(source)
                greet(s, *methods)
                self.assertEqual(recv_exact(s, 2), bytes([5, choice]))
                if choice == 255:
                    self.assertTrue(closed_by_peer(s))
                    self.d.wait_log("No acceptable auth method found\n", count=before + 1)
                s.close()

    def test_greeting_in_pieces(self):
        s = self.client(PASSWORD)
        send_pieces(s, [b"\x05\x03", b"\x00\x01", b"\x02"])
        self.assertEqual(recv_exact(s, 2), b"\x05\x02")

    def login(self, source, request_parts, methods=(2,)):
        s = self.client(source)
        greet(s, *methods)
        self.assertEqual(recv_exact(s, 2), bytes([5, 2]))
        send_pieces(s, request_parts)
        return s

    def test_passwords(self):
        whole = password_request("alice", "secret")
        # (request pieces, reply)
        cases = [
            ([whole], b"\x01\x00"),
            ([whole[:4], whole[4:]], b"\x01\x00"),          # split inside the name
            ([whole[:1], whole[1:8], whole[8:]], b"\x01\x00"),
            ([password_request("alice", "secret", 5)], b"\x05\x00"),
            ([password_request("alice", "Secret")], b"\x01\x01"),
            ([password_request("Alice", "secret")], b"\x01\x01"),  # names count case
            ([password_request("alice", "")], b"\x01\x01"),
            ([password_request("bob", "")], b"\x01\x01"),          # no digest: no password fits
            ([password_request("x" * 255, "y" * 255)], b"\x01\x01"),
        ]
        for parts, reply in cases:
            with self.subTest(parts=parts):
                failed = self.count("Username/Password Authentication failed\n")
                s = self.login(PASSWORD, parts)
                self.assertEqual(recv_exact(s, 2), reply)
                if reply[1] != 0:
                    self.assertTrue(closed_by_peer(s))
                    self.d.wait_log("Username/Password Authentication failed\n", count=failed + 1)
                s.close()
        self.assertIn("login alice\n", self.d.log())

    def test_user_log_lines(self):
        s = self.login(PASSWORD, [password_request("alice", "wrong")])
        self.assertEqual(recv_exact(s, 2), b"\x01\x01")
        self.assertTrue(closed_by_peer(s))
        self.assertEqual(self.user_log_line(s), ("err", "socks5", "alice"))

        s = self.client(UNKNOWN)
        self.assertTrue(closed_by_peer(s))
        self.assertEqual(self.user_log_line(s), ("err", "socks", "-"))

    def test_unknown_subnegotiation_version(self):
        before = self.count("Unknown response 3\n")
        s = self.login(PASSWORD, [password_request("alice", "secret", 3)])
        self.assertTrue(closed_by_peer(s))  # no reply at all
        self.d.wait_log("Unknown response 3\n", count=before + 1)

    def test_auth_2_without_logins(self):
        s = self.login(NO_LOGINS, [password_request("alice", "secret")])
        self.assertEqual(recv_exact(s, 2), b"\x01\x01")
        self.assertTrue(closed_by_peer(s))

    def test_methods_nothing_carries_out(self):
        # The method is chosen, then refused: nobody passes without a login.
        cases = [
            (NO_MODULE, 130, "Socks error: External Authentication failed\n"),
            (NO_SUCH_METHOD, 5, "Socks error: Unknown authentication method 0x5\n"),
        ]
        for source, method, text in cases:
            with self.subTest(method=method):
                before = self.count(text)
                s = self.client(source)
                greet(s, 0, method)
                self.assertEqual(recv_exact(s, 2), bytes([5, method]))
                self.assertTrue(closed_by_peer(s))
                self.d.wait_log(re.escape(text), count=before + 1)

    def test_refused_before_negotiation(self):
        # (client, first bytes, log text)
        cases = [
            (UNKNOWN, b"", "Client not found. Shutdown client\n"),
            (OPEN, b"\x06\x01\x00", "Socks error: Wrong protocol version 6\n"),
            (DENY5, b"\x05\x01\x00", "Firewall: SOCKS5 refused for this client by denyproto socks5\n"),
        ]
        for source, first, text in cases:
            with self.subTest(source=source, first=first):
                before = self.count(text) if text else 0
                s = self.client(source)
                if first:
                    s.sendall(first)
                self.assertTrue(closed_by_peer(s))  # nothing is ever sent back
                if text:
                    self.d.wait_log(re.escape(text), count=before + 1)
                if source == DENY5:
                    self.assertEqual(self.user_log_line(s), ("err", "socks5", "-"))

    def test_one_byte_then_silence(self):
        limited = self.client(OPEN)
        unlimited = self.client(NO_LIMIT)
        start = time.monotonic()
        limited.sendall(b"\x05")
        unlimited.sendall(b"\x05")
        self.assertTrue(closed_by_peer(limited, timeout=WAIT))
        elapsed = time.monotonic() - start
        self.assertGreater(elapsed, 0.8)
        self.assertIn("timeout waiting data for/from client\n", self.d.log())
        # Its neighbour without a timeout still waits.
        self.assertFalse(closed_by_peer(unlimited, timeout=0.3))
        unlimited.sendall(b"\x01\x00")
        self.assertEqual(recv_exact(unlimited, 2), b"\x05\x00")

    def test_pysocks_login(self):
        cases = [("alice", "secret", None), ("alice", "nope", socks.SOCKS5AuthError)]
        for user, password, error in cases:
            with self.subTest(password=password):
                s = socks.socksocket()
                self.addCleanup(s.close)
                bind_any_port(s, PASSWORD)
                s.settimeout(WAIT)
                s.set_proxy(socks.SOCKS5, "127.0.0.1", self.port, username=user, password=password)
                raised = None
                try:
                    s.connect(("127.0.0.1", free_port()))
                except socks.ProxyError as e:
                    raised = e
                # PySocks wraps the errors of its negotiation in GeneralProxyError.
                cause = getattr(raised, "socket_err", None) or raised
                if error:
                    self.assertIsInstance(cause, error)
                else:
                    # The login passed; what follows is the request.
                    self.assertNotIsInstance(cause, socks.SOCKS5AuthError)


MODULE_CONFIG = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog users.log
loglevel 10
initordinal 1

[Auth]
130 {module} 2 3 4

[Logins]
alice alice {alice}

[User]
ip 127.0.0.12
auth 130

[User]
ip 127.0.0.13
auth 2
logins alice
extpasswordauth {module} 6

[User]
ip 127.0.0.14
auth 2
dynauth {module} 5
"""


@unittest.skipUnless(os.path.exists(EXAMPLE_MODULE), "example module not built")
class ModuleMethods(unittest.TestCase):
    """Auth methods, extpasswordauth and dynauth through the example module."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.d = Daemon(MODULE_CONFIG.format(port=cls.port, module=EXAMPLE_MODULE,
                                            alice=digest("secret")))
        cls.addClassCleanup(cls.d.stop)
        assert wait_until(lambda: listening(cls.d.proc.pid, cls.port)), cls.d.log()

    def client(self, source):
        s = client_from(source, self.port)
        self.addCleanup(s.close)
        return s

    def test_auth_method_exchange(self):
        # (token, reply byte of the module, user log name)
        for token, answer, name in [(b"EXAMPLE!", 0, "exuser"), (b"example!", 1, "-")]:
            with self.subTest(token=token):
                failed = self.d.log().count("External Authentication failed\n")
                s = self.client("127.0.0.12")
                greet(s, 0, 130)
                self.assertEqual(recv_exact(s, 2), b"\x05\x82")
                s.sendall(token)
                self.assertEqual(recv_exact(s, 1), bytes([answer]))
                if answer:
                    self.assertTrue(closed_by_peer(s))
                    self.d.wait_log("External Authentication failed\n", count=failed + 1)
                line = r"127\.0\.0\.12:%d \S+ socks5 %s " % (s.getsockname()[1], re.escape(name))
                s.close()
                self.assertTrue(wait_until(lambda: re.search(line, self.d.read("users.log"))),
                                self.d.read("users.log"))
        # The session the module started ends with its shutdown function.
        self.d.wait_log(r"example: shutdown of session \d+")

    def test_extpasswordauth_replaces_logins(self):
        # (user, password, status)
        for user, password, status in [("exuser", "expass", 0), ("alice", "secret", 1),
                                       ("exuser", "wrong", 1)]:
            with self.subTest(user=user, password=password):
                s = self.client("127.0.0.13")
                greet(s, 2)
                self.assertEqual(recv_exact(s, 2), b"\x05\x02")
                s.sendall(password_request(user, password))
                self.assertEqual(recv_exact(s, 2), bytes([1, status]))
                s.close()

    def test_dynauth_chooses_the_method(self):
        s = self.client("127.0.0.14")
        greet(s, 2, 0)
        self.assertEqual(recv_exact(s, 2), b"\x05\x00")  # the module says 0, not the entry's 2


MAX_CONFIG = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog users.log
loglevel 10
maxusers 3

[User]
ip 127.0.0.0/8
auth 0
"""


BURST_WAIT = 30.0


class MaxUsers(unittest.TestCase):
    def test_burst_is_held_to_the_limit(self):
        port = free_port()
        d = Daemon(MAX_CONFIG.format(port=port))
        self.addCleanup(d.stop)
        self.assertTrue(wait_until(lambda: listening(d.proc.pid, port)), d.log())
        burst = 20
        socks_ = [None] * burst
        barrier = threading.Barrier(burst)
        skipped = []

        def open_one(i):
            barrier.wait(BURST_WAIT)
            # Each client speaks first: a connection whose last handshake
            # segment a full accept queue dropped is completed by the client's
            # next segment, not by waiting. A refused client may find its
            # connection already closed; it still counts.
            try:
                s = client_from("127.0.0.1", port, timeout=BURST_WAIT)
            except unittest.SkipTest as e:  # no free source port
                skipped.append(e)
                return
            socks_[i] = s
            try:
                greet(s, 0)
            except (BrokenPipeError, ConnectionResetError):
                pass

        threads = [threading.Thread(target=open_one, args=(i,)) for i in range(burst)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(BURST_WAIT)
        for s in socks_:
            if s:
                self.addCleanup(s.close)
        if skipped:
            raise skipped[0]
        self.assertNotIn(None, socks_, "a client of the burst could not connect")
        # Refusals past a few a second are summed up in one line a second.
        def refusals():
            log = d.log()
            summed = sum(int(n) for n in re.findall(r"(\d+) more clients refused\n", log))
            return log.count("Can't register client, so close it\n") + summed
        self.assertTrue(wait_until(lambda: refusals() == burst - 3, BURST_WAIT), d.log())
        # A registered client gets its choice; a refused one is closed without
        # any byte.
        served, closed = [], []
        for s in socks_:
            s.settimeout(BURST_WAIT)
            try:
                first = s.recv(2)
            except ConnectionResetError:
                first = b""
            (served if first else closed).append(s)
            if first:
                self.assertEqual(first + recv_exact(s, 2 - len(first)), b"\x05\x00")
        self.assertEqual(len(closed), burst - 3)
        log = d.log()
        shown = log.count("Process Error: Too many clients\n")
        self.assertEqual(log.count("Can't register client, so close it\n"), shown)
        self.assertEqual(log.count("Starting new client"), 3 + shown)
        # Refused clients get no user log line.
        self.assertEqual(d.read("users.log"), "")
        for s in served:
            s.close()
        # Their places come free again: a client leaves the list before its
        # user log line is written.
        self.assertTrue(wait_until(lambda: d.read("users.log").count("\n") == 3, BURST_WAIT),
                        d.read("users.log"))
        s = client_from("127.0.0.1", port)
        self.addCleanup(s.close)
        d.wait_log(r"Starting new client \(1 of 3 max\) at 127\.0\.0\.1:%d\n" % s.getsockname()[1])
        greet(s, 0)
        self.assertEqual(recv_exact(s, 2), b"\x05\x00")


class ListenerOutlastsDescriptorShortage(unittest.TestCase):
    """Accepts that fail for want of descriptors do not end the listener."""

    LIMIT = 40

    def test_service_resumes_when_descriptors_come_free(self):
        port = free_port()
        # The daemon runs with a small descriptor limit, set just before exec.
        launcher = ("import os, resource, sys; "
                    "resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d)); "
                    "os.execv(sys.argv[1], sys.argv[1:])" % (self.LIMIT, self.LIMIT))
        d = Daemon(MAX_CONFIG.replace("maxusers 3\n", "").format(port=port),
                   binary="/usr/bin/python3", args=["-c", launcher, TARVEX, "tarvex.cfg"])
        self.addCleanup(d.stop)
        self.assertTrue(wait_until(lambda: listening(d.proc.pid, port)), d.log())
        fds = "/proc/%d/fd" % d.proc.pid
        idle = len(os.listdir(fds))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # Enough clients to use every descriptor, each let in before the next
        # (so that the descriptor count tells when it is in), then a few more
        # that stay queued behind the failing accepts.
        for n in range(1, self.LIMIT - idle + 1):
            held.append(client_from("127.0.0.1", port))
            self.assertTrue(wait_until(lambda: len(os.listdir(fds)) >= idle + n),
                            "descriptors in use: %d" % len(os.listdir(fds)))
        for _ in range(3):
            held.append(client_from("127.0.0.1", port))
        # The thread that tries the next accept may not have run yet on a
        # loaded machine: the clients are let go only once it has met the
        # shortage, or there would be none to recover from.
        d.wait_log(r"Accept\(\) in socks thread: Too many open files\n")
        for s in held:
            s.close()
        s = client_from("127.0.0.1", port)
        self.addCleanup(s.close)
        greet(s, 0)
        self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        # The listener went on, and said so once the shortage was over.
        d.wait_log(r"Accepting clients again after \d+ failed accepts\n")


if __name__ == "__main__":
    unittest.main()
