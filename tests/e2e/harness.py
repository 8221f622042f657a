"""Shared fixtures for the end-to-end tests: a real tarvex daemon in a
temporary folder, free loopback ports, bounded waits and raw socket helpers."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("TARVEX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("TARVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
TARVEX = os.path.join(BUILD_DIR, "tarvex")
EXAMPLE_MODULE = os.path.join(BUILD_DIR, "modules", "example.so")
RSA_MODULE = os.path.join(BUILD_DIR, "rsa.so")
TOOLS = os.path.join(BUILD_DIR, "tools")

# Waits in the tests are bounded by this many seconds unless a test says otherwise.
WAIT = 10.0


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free on 127.0.0.1 right now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=WAIT, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def in_order(text, items):
    """Whether every item occurs in text, each after the one before it."""
    pos = 0
    for item in items:
        pos = text.find(item, pos)
        if pos < 0:
            return False
        pos += len(item)
    return True


class Daemon:
    """A tarvex process started in its own temporary folder.

    The configuration text is written to tarvex.cfg there; the process runs
    with that folder as its working directory, so relative paths in the
    configuration (log files, pid file) land in it."""

    def __init__(self, config, files=None, args=None, binary=TARVEX, logfile="tarvex.log",
                 preexec_fn=None, modes=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="tarvex-e2e-")
        self.logfile = logfile
        self.write("tarvex.cfg", config)
        for name, text in (files or {}).items():
            self.write(name, text)
        # Key files, for one, must be private to be read.
        for name, mode in (modes or {}).items():
            os.chmod(self.path(name), mode)
        cmd = [binary] + (args if args is not None else ["tarvex.cfg"])
        self.stdout_path = self.path("stdout.txt")
        self._out = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen(cmd, cwd=self.dir, stdout=self._out, stderr=subprocess.STDOUT,
                                     preexec_fn=preexec_fn,
                                     env=dict(os.environ, **env) if env else None)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(self.path(name), mode) as f:
            f.write(text)

    def read(self, name):
        try:
            with open(self.path(name), "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.read(self.logfile) if self.logfile else ""

    def stdout(self):
        self._out.flush()
        return self.read("stdout.txt")

    def wait_log(self, pattern, timeout=WAIT, count=1):
        """Waits until pattern (a regular expression) occurs count times in the main log."""
        rx = re.compile(pattern)
        ok = wait_until(lambda: len(rx.findall(self.log())) >= count, timeout)
        if not ok:
            raise AssertionError("log never showed %r; log was:\n%s\nstdout:\n%s"
                                 % (pattern, self.log(), self.stdout()))

    def wait_stdout(self, pattern, timeout=WAIT):
        rx = re.compile(pattern)
        if not wait_until(lambda: rx.search(self.stdout()), timeout):
            raise AssertionError("stdout never showed %r; stdout was:\n%s" % (pattern, self.stdout()))

    def wait_listening(self, port, timeout=WAIT):
        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return True
            except OSError:
                return False
        if not wait_until(up, timeout):
            raise AssertionError("nothing listens on %d; log:\n%s\nstdout:\n%s"
                                 % (port, self.log(), self.stdout()))

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("daemon did not end; log:\n%s" % self.log())

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT)
        self._out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class DaemonTest(unittest.TestCase):
    """Base class: self.start(config) starts a daemon that is stopped after the test."""

    def start(self, config, **kw):
        d = Daemon(config, **kw)
        self.addCleanup(d.stop)
        return d


def connect(port, timeout=WAIT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed_by_peer(sock, timeout=WAIT):
    """True when the peer closes the connection (without sending anything more)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
