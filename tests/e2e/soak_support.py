"""Shared pieces of the soak and fault tests: the daemon's thread and
descriptor counts, the accounting of accepted clients against user log lines,
a web server with known bodies for curl, many clients at once, relaying
clients and a base class for the load tests."""

import collections
import ctypes
import hashlib
import http.server
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import unittest

from harness import (TARVEX, WAIT, Daemon, free_port, loopback_server, recv_exact, run_curl,
                     wait_until)
from socksutil import Server, connect_from, echo, ipv4_request, read_socks5_reply

# How long the daemon may take to settle after a soak: threads that finished
# a client wait up to 10 s for the next before they end.
SETTLE = 30.0

STARTING = re.compile(r"<([\d.]+:\d+)>: Info: Starting new client")
REFUSED = re.compile(r"<([\d.]+:\d+)>: Process Error: Can't register client")


def counts(pid):
    """(threads, open descriptors) of process pid."""
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def wait_idle(test, daemon, idle, timeout=SETTLE):
    """Asserts that the daemon's thread and descriptor counts come back to
    the idle figures."""
    pid = daemon.proc.pid
    test.assertTrue(wait_until(lambda: counts(pid) == idle, timeout, interval=0.1),
                    "threads and descriptors %r, idle %r; the daemon %s; log ends:\n%s\n%s"
                    % (counts(pid), idle, "ended with %r" % daemon.proc.poll()
                       if daemon.proc.poll() is not None else "runs",
                       daemon.log()[-3000:], daemon.stdout()[-2000:]))


def listening(pid, port):
    """Whether process pid listens on TCP port, seen in its own network
    namespace without connecting (which would start a client)."""
    inodes = set()
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[1].endswith(":%04X" % port):
                    inodes.add("socket:[%s]" % fields[9])
        fd_dir = "/proc/%d/fd" % pid
        return any(os.readlink(os.path.join(fd_dir, fd)) in inodes for fd in os.listdir(fd_dir))
    except OSError:
        return False


def idle_counts(daemon, port):
    """The idle figures of a daemon that has just started, counted once it
    listens on port and the counts stay the same for a moment."""
    assert wait_until(lambda: listening(daemon.proc.pid, port)), daemon.log()
    seen = []

    def steady():
        seen.append(counts(daemon.proc.pid))
        return len(seen) >= 5 and len(set(seen[-5:])) == 1
    assert wait_until(steady, WAIT, interval=0.05), seen
    return seen[-1]


def accounting(test, daemon, hosts_only=False):
    """Asserts that every client the daemon accepted (a "Starting new
    client" line without a refusal) has exactly one user log line, and no
    line belongs to anybody else; clients are told apart by address and port,
    or with hosts_only by address alone (a UDP association's line carries
    the port its datagrams come from). Returns how many there were."""
    def key(tag):
        return tag.split(":")[0] if hosts_only else tag
    log = daemon.log()
    accepted = collections.Counter(key(t) for t in STARTING.findall(log))
    accepted.subtract(collections.Counter(key(t) for t in REFUSED.findall(log)))
    accepted = +accepted
    text = daemon.read("user.log")
    broken = [l for l in text.splitlines() if len(l.split()) != 9]
    test.assertFalse(broken, "user log lines that are not whole: %r" % broken[:10])
    lines = collections.Counter(key(l.split()[2]) for l in text.splitlines())
    missing = accepted - lines
    extra = lines - accepted
    test.assertTrue(not missing and not extra, "clients without their one user log line: %r; "
                    "lines of no accepted client: %r"
                    % (list(missing.items())[:20], list(extra.items())[:20]))
    return sum(accepted.values())


def wait_accounted(test, daemon, timeout=SETTLE, hosts_only=False):
    """Waits until the user log has caught up with the accepted clients,
    then checks the accounting."""
    def caught_up():
        log = daemon.log()
        accepted = len(STARTING.findall(log)) - len(REFUSED.findall(log))
        return daemon.read("user.log").count("\n") >= accepted
    wait_until(caught_up, timeout, interval=0.1)
    return accounting(test, daemon, hosts_only)


class WebServer:
    """A loopback HTTP server with bodies of known checksums: /<n> is n bytes
    of a fixed pseudo-random stream."""

    def __init__(self):
        stream = random.Random(7).randbytes(1 << 20)
        bodies = self.bodies = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                n = int(self.path.lstrip("/") or 0)
                body = bodies.setdefault(n, stream[:n])
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = loopback_server(Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.stream = stream
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def digest(self, n):
        return hashlib.sha256(self.stream[:n]).hexdigest()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# curl's ways of asking a SOCKS server: by address or by name, both versions.
CURL_PROXIES = ["socks5", "socks5h", "socks4", "socks4a"]


def curl_fetch(proxy_kind, proxy_port, web, size, host="127.0.0.1"):
    """Fetches /size from web through the proxy; the body's SHA-256, or the
    error text."""
    target = "localhost" if proxy_kind in ("socks5h", "socks4a") else host
    r = run_curl(["-s", "-S", "--max-time", str(int(WAIT)), "-o", "-",
                  "--proxy", "%s://127.0.0.1:%d" % (proxy_kind, proxy_port),
                  "http://%s:%d/%d" % (target, web.port, size)], timeout=2 * WAIT)
    if r.returncode != 0:
        return "curl %d: %s" % (r.returncode, r.stderr.decode(errors="replace"))
    return hashlib.sha256(r.stdout).hexdigest()


def run_parallel(count, workers, job):
    """Runs job(i) for i in range(count) on a few threads; the first
    exception of any job is raised after all have ended."""
    errors = []
    lock = threading.Lock()
    next_i = [0]

    def worker():
        while True:
            with lock:
                i = next_i[0]
                next_i[0] += 1
            if i >= count or errors:
                return
            try:
                job(i)
            except Exception as e:  # noqa: BLE001 - reported below
                with lock:
                    errors.append(e)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def abort(sock):
    """Closes with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# A daemon for the load tests: every loopback destination allowed.
CONFIG = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog user.log
loglevel {loglevel}
{globals}
[Rules]
all allow both to 127.0.0.0/8 *
[User]
ip 127.0.0.0/8
rules all
defrule deny
timeout 10
{extra}"""


def config(port, loglevel=2, globals_="", extra=""):
    return CONFIG.format(port=port, loglevel=loglevel, globals=globals_, extra=extra)


def socks5_connect(port, dest_port, source="127.0.0.1"):
    s = connect_from(source, port)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(ipv4_request(1, "127.0.0.1", dest_port))
    reply = read_socks5_reply(s)
    assert reply and reply[0] == 0, reply
    return s


class Relay(threading.Thread):
    """A client that keeps sending blocks through the daemon to an echo
    server and checks every byte that comes back, until stopped."""

    def __init__(self, port, echo_port, seed):
        super().__init__(daemon=True)
        self.sock = socks5_connect(port, echo_port)
        self.block = hashlib.sha256(b"%d" % seed).digest() * 128  # 4 KiB
        self.stop = threading.Event()
        self.rounds = 0
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                self.sock.sendall(self.block)
                if recv_exact(self.sock, len(self.block)) != self.block:
                    raise AssertionError("relayed bytes differ")
                self.rounds += 1
        except (OSError, AssertionError) as e:
            self.error = e

    def finish(self):
        self.stop.set()
        self.join(WAIT)
        self.sock.close()


class LoadTest(unittest.TestCase):
    """Base: an echo server and a port; start() gives a daemon and its idle
    figures."""

    def setUp(self):
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)
        self.port = free_port()

    def start(self, **kw):
        d = Daemon(config(self.port, **kw))
        self.addCleanup(d.stop)
        idle = idle_counts(d, self.port)
        return d, idle

    def assert_serves(self, d):
        s = socks5_connect(self.port, self.echo.port)
        s.sendall(b"still here")
        self.assertEqual(recv_exact(s, 10), b"still here")
        s.close()


def socks5_connect_udp(port, udp_port):
    """(connection, relay port) of an association for the datagrams of
    127.0.0.1:udp_port."""
    s = connect_from("127.0.0.1", port)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(ipv4_request(3, "127.0.0.1", udp_port))
    reply = read_socks5_reply(s)
    assert reply and reply[0] == 0, reply
    return s, reply[2]


LOADED = "Control connection not properly configured\n"


def settled_count(d, text):
    """How often text is in the main log once that stops changing."""
    seen = []

    def settled():
        seen.append(d.log().count(text))
        return len(seen) >= 5 and len(set(seen[-5:])) == 1
    assert wait_until(settled, WAIT, interval=0.1), seen
    return seen[-1]


# Network namespaces, for the tests whose daemon and peers sit apart.
CLONE_NEWNET = 0x40000000


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WAIT)


def in_thread(fn):
    """fn() on a thread of its own, so that a namespace it enters stays there."""
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - raised below
            box["error"] = e
    t = threading.Thread(target=body)
    t.start()
    t.join(WAIT)
    if "error" in box:
        raise box["error"]
    return box["value"]


def enter(netns):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + netns, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + netns)
    finally:
        os.close(fd)


def netns_launcher(netns):
    """The command that runs tarvex inside network namespace netns."""
    code = ("import ctypes, os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); "
            "assert ctypes.CDLL(None).setns(fd, %d) == 0; os.close(fd); "
            "os.execv(sys.argv[2], sys.argv[2:])" % CLONE_NEWNET)
    return [sys.executable, "-c", code, "/run/netns/" + netns, TARVEX, "tarvex.cfg"]
