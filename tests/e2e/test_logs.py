"""The main log and the user log on the real binary: kept open, so that
messages need no free descriptor, and opened anew on every re-read, so that
log rotation loses no line."""

import os
import re
import resource
import signal
import threading
import unittest

from harness import WAIT, DaemonTest, connect, free_port, recv_exact, wait_until


def config(port):
    return ("[Global]\nlogfile tarvex.log\nuserlog users.log\nloglevel 8\nbind 127.0.0.1:%d\n"
            "[User]\nip 127.0.0.1\nauth 0\ndefrule allow\n" % port)


def greet(port):
    """One short SOCKS5 client; returns its local port."""
    with connect(port) as s:
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x00"
        return s.getsockname()[1]


class Rotation(DaemonTest):
    def test_a_rename_and_a_hangup_lose_no_line(self):
        port = free_port()
        d = self.start(config(port))
        d.wait_listening(port)
        ports, rotated, skipped = [], threading.Event(), []

        def clients():
            try:
                for n in range(300):
                    ports.append(greet(port))
                    if n == 100:
                        rotated.wait(WAIT)
            except unittest.SkipTest as e:  # no source port left
                skipped.append(e)

        t = threading.Thread(target=clients)
        t.start()
        self.addCleanup(t.join, 60)
        # As logrotate does it: rename both logs, then ask for a re-read.
        # (Each connect may wait for a free port on a machine short of them.)
        self.assertTrue(wait_until(lambda: len(ports) > 100 or skipped, timeout=60))
        if skipped:
            raise skipped[0]
        for name in ("tarvex.log", "users.log"):
            os.rename(d.path(name), d.path(name + ".1"))
        d.signal(signal.SIGHUP)
        rotated.set()
        t.join(60)
        d.wait_log(r"Rereading config file successfull\n")

        def lines_of_clients(name):
            text = d.read(name + ".1") + d.read(name)
            return [int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", text)]

        # One line for each client of a port: a narrow range of ephemeral
        # ports hands a port out again, also that of the probe of
        # wait_listening, which has a line of its own.
        probes = [int(t.split(":")[1]) for t in d.probe_tags]

        def unlogged():
            users = lines_of_clients("users.log")
            return [p for p in set(ports) if users.count(p) < ports.count(p) + probes.count(p)]
        # Every client ends with one user log line; each is in one of the files.
        self.assertTrue(wait_until(lambda: not unlogged()), d.read("users.log"))
        users = lines_of_clients("users.log")
        for p in set(ports):
            self.assertEqual(users.count(p), ports.count(p) + probes.count(p), p)
        self.assertIn("127.0.0.1:%d" % ports[-1], d.read("users.log"))
        self.assertIn("127.0.0.1:%d" % ports[0], d.read("users.log.1"))
        starts = re.findall(r"Starting new client .* at 127\.0\.0\.1:(\d+)\n",
                            d.read("tarvex.log.1") + d.read("tarvex.log"))
        self.assertTrue(set(ports) <= {int(p) for p in starts})
        self.assertIn("Starting new client", d.read("tarvex.log"))


class Descriptors(DaemonTest):
    def test_messages_are_logged_when_descriptors_run_out(self):
        port = free_port()
        limit = 64
        d = self.start(config(port), preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, (limit, limit)))
        d.wait_listening(port)
        held = []
        try:
            for _ in range(limit + 16):
                held.append(connect(port))
            d.wait_log(r"Socket error: Accept\(\) in socks thread: Too many open files\n")
        finally:
            for s in held:
                s.close()
        # The clients that got in end with their user log lines.
        def accounted():
            starts = len(re.findall(r"Starting new client", d.log()))
            return starts > 0 and len(d.read("users.log").splitlines()) == starts
        self.assertTrue(wait_until(accounted), d.read("users.log"))


if __name__ == "__main__":
    unittest.main()
