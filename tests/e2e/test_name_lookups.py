"""Host patterns against a resolver that has gone silent: a re-read that
re-checks clients never holds up new ones, and the lookups left waiting are
capped; and a reverse name whose own lookup does not lead back."""

import os
import re
import signal
import threading
import time
import unittest

from harness import BUILD_DIR, DaemonTest, WAIT, free_port, wait_until
from socksutil import Server, connect_from, echo, ipv4_request, read_socks5_reply

FAKE_RESOLVER = os.path.join(BUILD_DIR, "tests", "fake_resolver.so")
LOOKUP_LIMIT = 5.0  # seconds a lookup may take in the daemon
IN_FLIGHT_CAP = 64

# 127.0.0.1 needs no lookup; 127.0.0.2 is let in by its name alone.
CONFIG = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 4\n"
          "[Rules]\nall allow both to * *\n"
          "[User]\nip 127.0.0.1\nrules all\ntimeout 30\n"
          "[User]\nip 10.255.255.254 *.example\nrules all\ntimeout 30\n")


def greeted(s):
    s.sendall(b"\x05\x01\x00")
    return s.recv(2) == b"\x05\x00"


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


class SilentResolverTest(DaemonTest):
    def start_daemon(self, silent):
        self.port = free_port()
        d = self.start(CONFIG % self.port, env={
            "LD_PRELOAD": FAKE_RESOLVER, "TARVEX_FAKE_HOSTS": "127.0.0.2=peer.example",
            "TARVEX_FAKE_HANG": "silent",  # in the daemon's folder, removed with it
            # The sanitizer runtime need not come first: the resolver only
            # stands beside it.
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
        self.hang = d.path("silent")
        d.wait_listening(self.port)
        if silent:
            open(self.hang, "w").close()
        return d

    def test_reread_never_holds_up_new_clients(self):
        d = self.start_daemon(silent=False)
        server = Server(echo)
        self.addCleanup(server.close)
        # Two relaying clients that their names let in.
        named = []
        for _ in range(2):
            s = connect_from("127.0.0.2", self.port)
            self.addCleanup(s.close)
            self.assertTrue(greeted(s))
            s.sendall(ipv4_request(1, "127.0.0.1", server.port))
            self.assertEqual(read_socks5_reply(s)[0], 0)
            named.append(s)
        # The resolver falls silent; the re-read must look their names up again.
        open(self.hang, "w").close()
        d.signal(signal.SIGHUP)
        d.wait_log("Received config reread request")
        time.sleep(0.5)
        started = time.monotonic()
        s = connect_from("127.0.0.1", self.port)
        self.addCleanup(s.close)
        self.assertTrue(greeted(s))
        # Served while the re-read waits on the resolver (once per address,
        # up to 5 s), not after it.
        self.assertLess(time.monotonic() - started, LOOKUP_LIMIT / 2)
        # Their lookups failed: they no longer pass and are ended.
        d.wait_log("Client changed on config rereading", timeout=LOOKUP_LIMIT * 3)
        d.wait_log(r"Rereading config file successfull|Cant get hostname of 127\.0\.0\.2",
                   timeout=WAIT)

    def test_lookups_left_waiting_are_capped(self):
        d = self.start_daemon(silent=True)
        before = threads_of(d.proc.pid)
        clients = 100

        def one():
            try:
                s = connect_from("127.0.0.2", self.port)
                s.settimeout(LOOKUP_LIMIT * 3)
                s.recv(1)  # closed once its entry cannot be found
                s.close()
            except OSError:
                pass
        threads = [threading.Thread(target=one) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(LOOKUP_LIMIT * 4)
        d.wait_log("Client not found. Shutdown client", count=clients, timeout=WAIT)
        # Every client has ended; what stays are the lookups the resolver
        # never answered, no more than the cap (100 clients would leave 100).
        # The threads the burst left accepting end after 5 s without a
        # client, and a finished thread waits up to 10 s for another body
        # before it ends; the accepting threads that stay may be one or two
        # more than at the start.
        left = lambda: threads_of(d.proc.pid) - before
        self.assertTrue(wait_until(lambda: left() <= IN_FLIGHT_CAP + 2, timeout=WAIT + 10),
                        "%d threads more than at the start" % left())
        self.assertIn("Cant get hostname of 127.0.0.2: %d name lookups are waiting for the "
                      "resolver" % IN_FLIGHT_CAP, d.log())
        # A client that needs no name is still served.
        s = connect_from("127.0.0.1", self.port)
        self.addCleanup(s.close)
        self.assertTrue(greeted(s))


class ForwardConfirmedNamesTest(DaemonTest):
    def test_a_reverse_name_that_does_not_lead_back_lets_nobody_in(self):
        # Whoever owns 127.0.0.3 names it spoof.example, whose own lookup
        # gives 127.0.0.4: the name matches *.example but counts for
        # nobody. peer.example leads back to 127.0.0.2 and passes.
        port = free_port()
        d = self.start(CONFIG % port, env={
            "LD_PRELOAD": FAKE_RESOLVER,
            "TARVEX_FAKE_HOSTS": "127.0.0.2=peer.example;127.0.0.4=spoof.example;"
                                 "127.0.0.3=spoof.example",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
        d.wait_listening(port)
        s = connect_from("127.0.0.3", port)
        self.addCleanup(s.close)
        s.sendall(b"\x05\x01\x00")
        try:
            self.assertEqual(s.recv(2), b"")
        except ConnectionResetError:
            pass
        d.wait_log(r"Name spoof\.example of 127\.0\.0\.3 does not lead back to it\n")
        s = connect_from("127.0.0.2", port)
        self.addCleanup(s.close)
        self.assertTrue(greeted(s), d.log())


if __name__ == "__main__":
    unittest.main()
