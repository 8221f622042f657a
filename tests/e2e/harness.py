"""Shared fixtures for the end-to-end tests: a real tarvex daemon in a
temporary folder, free loopback ports, bounded waits and raw socket helpers."""

import errno
import http.server
import os
import re
import shutil
import signal
import socket
import struct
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


# The TCP ports free_port handed out, each held by a bound socket for the
# life of the test process unless released.
_held_ports = {}


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that no parallel test is given.

    A TCP port stays held by a socket bound with SO_REUSEADDR that never
    listens: the kernel hands the port to nobody else, a connect to it is
    refused, and a listener that sets SO_REUSEADDR too (tarvex's do) binds
    beside the hold, so nothing can take the port between asking and binding.
    A server that binds without SO_REUSEADDR needs release_port first. UDP
    ports are only picked: the daemon's UDP sockets could not bind beside a
    hold."""
    s = _bound_socket(kind, kind == socket.SOCK_STREAM)
    port = s.getsockname()[1]
    if kind != socket.SOCK_STREAM:
        s.close()
        return port
    _held_ports[port] = s
    return port


# How long a test waits for a port to come free on a machine whose ephemeral
# ports are all taken (a narrow net.ipv4.ip_local_port_range, ports in
# TIME_WAIT, parallel tests holding theirs) before it is skipped.
PORT_WAIT = 5.0


# What ran out of ephemeral ports while the tests ran, in order, and the
# daemons (and outside servers) running now. run.py reads both to tell a test
# that failed for want of a port (in a thread of its own, say, or after a
# subtest skipped for it, or in a connect of a balancer in front).
port_shortages = []
_live_daemons = []


def watch_for_shortages(process):
    """Has note_daemon_logs ask process (a Daemon, a Peer of chain_support)
    to note_shortages() until stop_watching(process)."""
    _live_daemons.append(process)


def stop_watching(process):
    """The last note_shortages() of process, before its output goes."""
    if process in _live_daemons:
        process.note_shortages()
        _live_daemons.remove(process)


def skip_for_ports(what):
    """Skips the test: the machine has no ephemeral port left for what."""
    port_shortages.append(what)
    raise unittest.SkipTest("%s: the ephemeral port range is used up" % what)


def note_daemon_logs():
    """Notes in port_shortages the connects of the running daemons that
    found no port since the last call, and where their logs end now."""
    for d in list(_live_daemons):
        d.note_shortages()


def _when_a_port_is_free(attempt, code, what, sock):
    """attempt(), tried again while it fails with code (the errno of a
    machine without a free ephemeral port; what: "port on HOST", say) for up
    to PORT_WAIT seconds; then sock is closed and the test skipped."""
    deadline = time.monotonic() + PORT_WAIT
    waited = False
    while True:
        try:
            return attempt()
        except OSError as e:
            if e.errno != code:
                raise
            if not waited:  # a sign for run.py even when a port comes free
                port_shortages.append("waited for a free %s" % what)
                waited = True
            if time.monotonic() > deadline:
                sock.close()
                skip_for_ports("no free %s (%s)" % (what, e.strerror))
            time.sleep(0.1)


def bind_any_port(sock, host="127.0.0.1"):
    """Binds sock to a free port of host. A machine whose ephemeral ports are
    all taken gets PORT_WAIT seconds to free one; then the test is skipped,
    saying why."""
    _when_a_port_is_free(lambda: sock.bind((host, 0)), errno.EADDRINUSE,
                         "port on %s" % host, sock)


def connect_any_port(sock, address):
    """Connects sock, not bound, to address, the system choosing its port.
    A machine without a free one (EADDRNOTAVAIL) gets PORT_WAIT seconds;
    then the test is skipped, saying why."""
    _when_a_port_is_free(lambda: sock.connect(address), errno.EADDRNOTAVAIL,
                         "source port for %s:%d" % address[:2], sock)


# What a program prints, and the daemon logs, when a connect found no free
# ephemeral port (EADDRNOTAVAIL): the C library's text (curl -v, tarvexctl)
# and the daemon's socket error text; the daemon's line of a BIND whose
# socket, bound to port 0, found none (EADDRINUSE; a line of the client's,
# unlike the binds of listeners and mappers to their ports); and dante's
# warning when its own BIND socket found none.
NO_PORT_TEXTS = ("Cannot assign requested address", "Can't assign requested address",
                 ">: Socket error: Failed to bind socket: bind() error: Address already in use",
                 "run out of free ports in the ephemeral port range")


def ran_out_of_ports(text):
    """Whether text tells of a connect, or a BIND's bind, that found no free
    ephemeral port."""
    return any(t in text for t in NO_PORT_TEXTS)


def skip_if_curl_ran_out_of_ports(returncode, stderr, daemon=None):
    """Skips the test when a curl run with -v could not connect for want of
    a port (exit status 7), or failed while daemon's log shows that a connect
    of its own found no port."""
    text = stderr.decode(errors="replace") if isinstance(stderr, bytes) else stderr
    if returncode == 7 and ran_out_of_ports(text):
        skip_for_ports("curl's connect")
    if returncode != 0 and daemon is not None:
        daemon.skip_if_out_of_ports()


def run_curl(args, timeout=30, daemon=None):
    """curl with -v (whose lines tell why a connect failed) and args; the
    completed process, unless skip_if_curl_ran_out_of_ports skips the test."""
    p = subprocess.run(["curl", "-v"] + list(args), capture_output=True, timeout=timeout)
    skip_if_curl_ran_out_of_ports(p.returncode, p.stderr, daemon)
    return p


def loopback_server(handler, cls=http.server.ThreadingHTTPServer):
    """A server of cls (a socketserver class) on a free port of 127.0.0.1,
    whose bind waits for a free port as bind_any_port does."""
    server = cls(("127.0.0.1", 0), handler, bind_and_activate=False)
    try:
        _when_a_port_is_free(server.server_bind, errno.EADDRINUSE, "port on 127.0.0.1",
                             server.socket)
        server.server_activate()
    except BaseException:
        server.server_close()
        raise
    return server


def _bound_socket(kind, reuse):
    s = socket.socket(socket.AF_INET, kind)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bind_any_port(s)
    return s


def release_port(port):
    """Gives up the hold of a port from free_port."""
    s = _held_ports.pop(port, None)
    if s:
        s.close()


def wait_until(predicate, timeout=WAIT, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


# TCP states as /proc/net/tcp shows them.
TCP_CLOSE_WAIT = 0x08


def _proc_address(host, port):
    return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(host))[0], port)


def _tcp_entry(local, remote):
    """(state, send queue, receive queue) of a loopback TCP socket, or None."""
    local, remote = _proc_address(*local[:2]), _proc_address(*remote[:2])
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[2] == remote:
                tx, rx = fields[4].split(":")
                return int(fields[3], 16), int(tx, 16), int(rx, 16)
    return None


def far_end(sock):
    """(state, bytes queued unread) of the other end of the loopback TCP
    connection sock, as the kernel shows it, or None when it is gone."""
    try:
        entry = _tcp_entry(sock.getpeername(), sock.getsockname())
    except OSError:  # reset: no far end any more
        return None
    return entry and (entry[0], entry[2])


def wait_far_end(sock, predicate, what, timeout=WAIT, gone=False):
    """Waits until predicate(state, unread) holds for the far end of sock;
    with gone, a far end that no longer exists counts as holding."""
    def holds():
        end = far_end(sock)
        return gone if end is None else predicate(*end)
    if not wait_until(holds, timeout, interval=0.002):
        raise AssertionError("the far end never %s: %r" % (what, far_end(sock)))


def wait_delivered(sock, timeout=WAIT):
    """Waits until the far end's system has acknowledged everything sent on
    sock (read by the far end or not)."""
    def acknowledged():
        try:
            entry = _tcp_entry(sock.getsockname(), sock.getpeername())
        except OSError:  # reset: nothing more will be acknowledged
            return True
        return entry is None or entry[1] == 0
    if not wait_until(acknowledged, timeout, interval=0.002):
        raise AssertionError("what was sent was never acknowledged")


def wait_consumed(sock, timeout=WAIT):
    """Waits until the far end of sock has read everything sent to it (or
    closed): no byte is left unacknowledged on this side, nor unread on that
    one."""
    wait_delivered(sock, timeout)
    wait_far_end(sock, lambda state, unread: unread == 0, "read what was sent", timeout, gone=True)


def send_pieces(sock, pieces):
    """Sends the pieces, each once the far end has read the one before, so
    that each arrives in a receive of its own."""
    for i, piece in enumerate(pieces):
        if i:
            wait_consumed(sock)
        sock.sendall(piece)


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
                 preexec_fn=None, modes=None, env=None, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="tarvex-e2e-")
        self.logfile = logfile
        self.write("tarvex.cfg", config)
        for name, text in (files or {}).items():
            self.write(name, text)
        # Key files, for one, must be private to be read.
        for name, mode in (modes or {}).items():
            os.chmod(self.path(name), mode)
        if prepare:
            prepare(self.dir)  # e.g. hands the folder to the user the daemon runs as
        # How the user log names the connections of wait_listening.
        self.probe_tags = []
        self._log_noted = 0  # how much of the log note_shortages has read
        watch_for_shortages(self)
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

    def wait_listening(self, port, timeout=WAIT, host="127.0.0.1"):
        """Waits until a connect to host:port succeeds. The connection is a
        client of the daemon's: its source is remembered (see probe_tags)."""
        last = []

        def up():
            try:
                s = socket.create_connection((host, port), timeout=0.5)
            except OSError as e:
                if e.errno == errno.EADDRNOTAVAIL and not last:
                    port_shortages.append("waited for a free source port for %s:%d" % (host, port))
                last[:] = [e]
                return False
            self.probe_tags.append("%s:%d " % s.getsockname()[:2])
            s.close()
            return True
        if not wait_until(up, timeout):
            if last and last[0].errno == errno.EADDRNOTAVAIL:
                skip_for_ports("no free source port for %s:%d" % (host, port))
            raise AssertionError("nothing listens on %d; log:\n%s\nstdout:\n%s"
                                 % (port, self.log(), self.stdout()))

    def note_shortages(self):
        """Notes in port_shortages whether the log shows, since the last
        call, a connect or a BIND of the daemon's that found no free
        ephemeral port."""
        log = self.log()
        if ran_out_of_ports(log[self._log_noted:]):
            port_shortages.append("the daemon's own sockets")
        self._log_noted = len(log)

    def skip_if_out_of_ports(self):
        """Skips the test when the daemon's log shows that a connect or a
        BIND of its own found no free ephemeral port."""
        if ran_out_of_ports(self.log()):
            skip_for_ports("the daemon's own sockets")

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("daemon did not end; log:\n%s" % self.log())

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        stop_watching(self)  # before the log goes with the folder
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


def connect(port, timeout=WAIT, host="127.0.0.1"):
    """A connection to host:port; a machine without a free source port
    skips the test (connect_any_port)."""
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.settimeout(timeout)
    connect_any_port(s, (host, port))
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
