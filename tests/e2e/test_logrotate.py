"""Log rotation with the shipped logrotate file: rotated twice while clients
come and go, every main log and user log line of every client is in the old
or the new files, once."""

import gzip
import os
import re
import shutil
import subprocess
import threading

from harness import SOURCE_DIR, WAIT, DaemonTest, free_port, wait_until
from socksutil import Server, client_tag, echo, ipv4_request, socks5_open

LOGROTATE = shutil.which("logrotate") or ("/usr/sbin/logrotate"
                                          if os.path.exists("/usr/sbin/logrotate") else None)


def rotation_config(folder):
    """The shipped file for logs and the pid file in folder, the way it goes
    without systemd (SIGUSR1 to the pid file's process), and without the
    service's user."""
    with open(os.path.join(SOURCE_DIR, "packaging", "tarvex.logrotate")) as f:
        text = f.read()
    edits = [("/var/log/tarvex/", folder + "/"), ("/run/tarvex/", folder + "/"),
             ("[ -d /run/systemd/system ]", "false"),
             ("\tsu tarvex tarvex\n", ""), ("create 0640 tarvex tarvex", "create 0640")]
    for old, new in edits:
        assert old in text, "the logrotate file changed shape: %r" % old
        text = text.replace(old, new)
    return text


def lines_of(folder, base):
    """Every line of base and its rotated (and compressed) copies."""
    lines = []
    for name in os.listdir(folder):
        if name == base or name.startswith(base + "."):
            opener = gzip.open if name.endswith(".gz") else open
            with opener(os.path.join(folder, name), "rt", errors="replace") as f:
                lines += f.read().splitlines()
    return lines


class Clients:
    """Threads that open one SOCKS CONNECT after another until stopped,
    remembering how each client is named in the logs."""

    def __init__(self, proxy_port, dest_port, threads=4, limit=3000):
        self.tags = []
        self.failures = []
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(proxy_port, dest_port, limit),
                                         daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def run(self, proxy_port, dest_port, limit):
        for _ in range(limit):
            if self.stop.is_set():
                return
            try:
                s, reply = socks5_open(proxy_port, ipv4_request(1, "127.0.0.1", dest_port))
                with s:
                    assert reply and reply[0] == 0, reply
                    s.sendall(b"ping")
                    assert s.recv(16) == b"ping"
                    tag = client_tag(s)
                with self.lock:
                    self.tags.append(tag)
            except (OSError, AssertionError) as e:
                with self.lock:
                    self.failures.append(repr(e))

    def count(self):
        with self.lock:
            return len(self.tags)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(WAIT)


class Rotation(DaemonTest):
    def setUp(self):
        if not LOGROTATE:
            self.skipTest("logrotate is not installed")

    def test_rotation_while_clients_run_loses_no_line(self):
        upstream = Server(echo)
        self.addCleanup(upstream.close)
        port = free_port()
        d = self.start("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\n"
                       "userlog tarvex-users.log\nloglevel 2\n[Rules]\nall allow both to * *\n"
                       "[User]\nip 127.0.0.1\nrules all\n" % port)
        d.wait_listening(port)
        conf = d.path("rotate.conf")
        d.write("rotate.conf", rotation_config(d.dir))
        os.chmod(conf, 0o644)  # logrotate refuses a file others could write
        clients = Clients(port, upstream.port)
        self.addCleanup(clients.finish)
        for round_ in range(1, 3):
            self.assertTrue(wait_until(lambda: clients.count() >= 30 * round_), clients.failures)
            p = subprocess.run([LOGROTATE, "-f", "-s", d.path("rotate.state"), conf],
                               capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            # The next rotation comes once the daemon has reopened its logs
            # and written to the new files: an empty one is not rotated.
            self.assertTrue(wait_until(lambda: all(
                d.read(base).strip() for base in ("tarvex.log", "tarvex-users.log"))))
        self.assertTrue(wait_until(lambda: clients.count() >= 90), clients.failures)
        clients.finish()
        self.assertEqual(clients.failures, [])
        tags = clients.tags

        # One line for each client of a name: a narrow range of ephemeral
        # ports hands a port out again, also that of the probe of
        # wait_listening, which has a line of its own.
        def clients_named(tag):
            return tags.count(tag) + d.probe_tags.count(tag)

        # A client's user log line follows its end; wait for the last ones.
        def unlogged():
            users = lines_of(d.dir, "tarvex-users.log")
            return [tag for tag in set(tags)
                    if sum(1 for line in users if tag in line) < clients_named(tag)]
        self.assertTrue(wait_until(lambda: not unlogged()), unlogged())
        users = lines_of(d.dir, "tarvex-users.log")
        started = re.compile(r"Starting new client \(\d+ of -?\d+ max\) at (\S+:\d+)")
        main = [m.group(1) + " " for line in lines_of(d.dir, "tarvex.log")
                for m in [started.search(line)] if m]
        for tag in set(tags):
            self.assertEqual(sum(1 for line in users if tag in line), clients_named(tag), tag)
            self.assertEqual(main.count(tag), clients_named(tag), tag)
        # The logs were reopened, not the configuration read again.
        self.assertNotIn("Received config reread request", "\n".join(lines_of(d.dir, "tarvex.log")))
        # Both rotations happened, and the daemon wrote to every file, the
        # new ones included.
        for base in ("tarvex.log", "tarvex-users.log"):
            for name in (base, base + ".1", base + ".2.gz"):
                opener = gzip.open if name.endswith(".gz") else open
                with self.subTest(file=name), opener(d.path(name), "rt") as f:
                    self.assertTrue(f.read().strip(), name)
