"""The client registry across configuration re-reads."""

import re
import subprocess
import threading
import unittest

from harness import (bind_any_port, TARVEX, WAIT, Daemon, closed_by_peer, free_port, recv_exact,
                     wait_until)
from socks_login_common import client_from, digest, greet, password_request
from socksutil import Server, echo
from soak_support import listening

try:
    import socks  # PySocks
except ImportError:
    socks = None

BASE = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
loglevel 10

[Logins]
alice {alice_user} {alice}

[User]
ip 127.0.0.2
auth {auth2}

[User]
ip 127.0.0.3
auth 0
{deny3}

[User]
ip 127.0.0.4
auth 2
logins alice
defrule allow
"""

CHANGED = "Client changed on config rereading. Lets send zob to hell\n"


class Reread(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.d = Daemon(self.config())
        self.addCleanup(self.d.stop)
        # "Binding to" is logged before the bind: wait for the listening socket.
        self.assertTrue(wait_until(lambda: listening(self.d.proc.pid, self.port)), self.d.log())
        self.rereads = 0

    def config(self, auth2=0, deny3="", alice_user="alice", alice_password="secret"):
        return BASE.format(port=self.port, alice=digest(alice_password), alice_user=alice_user,
                           auth2=auth2, deny3=deny3)

    def reread(self, **changes):
        # The daemon clears its re-read event after each re-read, just before
        # it waits again: a request posted before that wait would be lost.
        self.d.wait_log("Waiting for config requests\n", count=self.rereads + 1)
        self.d.write("tarvex.cfg", self.config(**changes))
        subprocess.run([TARVEX, "-r", str(self.d.proc.pid)], cwd=self.d.dir, timeout=WAIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        self.rereads += 1
        self.d.wait_log("Rereading config file successfull\n", count=self.rereads)

    def waiting_client(self, source, first, waits_for="Requesting 2 bytes"):
        """A client that sent first and waits, once the daemon logged waits_for for it."""
        s = client_from(source, self.port)
        self.addCleanup(s.close)
        s.sendall(first)
        self.d.wait_log(r"<%s:%d>: .*%s" % (re.escape(source), s.getsockname()[1], waits_for))
        return s

    def test_changed_client_is_cancelled_once_and_others_stay(self):
        changed = self.waiting_client("127.0.0.2", b"\x05")
        kept = self.waiting_client("127.0.0.3", b"\x05")
        # Both wait inside their set-up; then auth changes for the first only.
        self.reread(auth2=2)
        self.assertTrue(closed_by_peer(changed))
        self.assertEqual(self.d.log().count(CHANGED), 1)
        kept.sendall(b"\x01\x00")
        self.assertEqual(recv_exact(kept, 2), b"\x05\x00")
        # A second re-read that changes nothing more cancels nobody.
        again = self.waiting_client("127.0.0.3", b"\x05")
        self.reread(auth2=2)
        self.assertFalse(closed_by_peer(again, timeout=0.2))
        self.assertEqual(self.d.log().count(CHANGED), 1)

    def test_denyproto_added_cancels_a_running_socks5_client(self):
        # The greeting is not complete: the client waits in the negotiation.
        s = self.waiting_client("127.0.0.3", b"\x05\x02\x00", "Requesting 1 bytes")
        self.reread(deny3="denyproto socks5")
        self.assertTrue(closed_by_peer(s))
        self.assertEqual(self.d.log().count(CHANGED), 1)

    @unittest.skipIf(socks is None, "PySocks is not installed")
    def test_a_login_removed_or_given_another_password_is_cut(self):
        server = Server(echo)
        self.addCleanup(server.close)

        def relaying():
            s = socks.socksocket()
            self.addCleanup(s.close)
            s.settimeout(WAIT)
            bind_any_port(s, "127.0.0.4")
            s.set_proxy(socks.SOCKS5, "127.0.0.1", self.port, username="alice",
                        password="secret")
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"ping")
            self.assertEqual(recv_exact(s, 4), b"ping")
            return s

        kept = relaying()
        self.reread()
        kept.sendall(b"still")
        self.assertEqual(recv_exact(kept, 5), b"still")
        self.assertEqual(self.d.log().count(CHANGED), 0)
        # Her password changed: the client that logged in with the old one goes.
        self.reread(alice_password="another")
        self.assertEqual(self.d.log().count(CHANGED), 1)
        self.assertTrue(closed_by_peer(kept))
        # Her login line now names bob: she has no login any more.
        self.reread()
        revoked = relaying()
        self.reread(alice_user="bob")
        self.assertEqual(self.d.log().count(CHANGED), 2)
        self.assertTrue(closed_by_peer(revoked))

    def test_logins_survive_rereads(self):
        results = []
        lock = threading.Lock()

        def login_loop():
            for _ in range(15):
                s = client_from("127.0.0.4", self.port)
                try:
                    greet(s, 2)
                    choice = recv_exact(s, 2)
                    s.sendall(password_request("alice", "secret"))
                    reply = recv_exact(s, 2)
                finally:
                    s.close()
                with lock:
                    results.append((choice, reply))

        threads = [threading.Thread(target=login_loop) for _ in range(6)]
        for t in threads:
            t.start()
        for _ in range(4):
            self.reread()
        for t in threads:
            t.join(WAIT * 3)
        self.assertEqual(len(results), 90)
        self.assertEqual(set(results), {(b"\x05\x02", b"\x01\x00")})
        self.assertEqual(self.d.log().count(CHANGED), 0)
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
