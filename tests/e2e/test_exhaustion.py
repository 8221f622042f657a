"""Descriptors, threads and memory running out: the listener and the control
connection report each shortage once, wait instead of spinning, the clients
already in keep relaying, and new clients are served again as soon as the
resource is back. Memory that runs out ends the clients it hits, never the
process."""

import os
import re
import resource
import shutil
import socket
import tempfile
import threading
import time
import unittest

from controlutil import ControlTest, RawControl, listening
from harness import (BUILD_DIR, TARVEX, WAIT, Daemon, bind_any_port, free_port, recv_exact,
                     wait_until)
from mapper_support import fd_count, settles_back
from socksutil import Server, UdpEcho, echo, ipv4_request, read_socks5_reply
from soak_support import connect_from, counts, idle_counts
from soak_support import listening as listens_on

CONFIG = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog user.log
loglevel 2
[Rules]
all allow tcp to 127.0.0.1 *
[User]
ip 127.0.0.1
rules all
defrule deny
"""


def cpu_seconds(pid):
    """User and system time of process pid so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def relaying_client(port, echo_port):
    s = connect_from("127.0.0.1", port)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(ipv4_request(1, "127.0.0.1", echo_port))
    assert read_socks5_reply(s)[0] == 0
    return s


def closed(s):
    """Whether the daemon closes s (whatever it sends first)."""
    try:
        while s.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def still_relays(s):
    s.sendall(b"still")
    return recv_exact(s, 5) == b"still"


def sanitizer_build():
    """Whether the daemon under test brings a sanitizer's allocator."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return False
    return re.search(r"^TARVEX_(SANITIZE|TSAN):BOOL=ON$", cache, re.M) is not None


FAILING_ALLOC = os.path.join(BUILD_DIR, "tests", "failing_alloc.so")

MAPPERS = """[TcpMap]
bind 127.0.0.1:{tcp_map}
ip 127.0.0.1
timeout 5
dest ips 127.0.0.1:{echo}
[UdpMap]
bind 127.0.0.1:{udp_map}
ip 127.0.0.1
timeout 5
dest ips 127.0.0.1:{udp_echo}
"""


def refused(s, request):
    """Whether the daemon ends connection s, whatever it answers first, after
    request."""
    try:
        s.sendall(request)
        return closed(s)
    except (BrokenPipeError, ConnectionResetError):
        return True
    finally:
        s.close()


def socks_served(port, echo_port):
    """Whether a SOCKS5 CONNECT through the daemon reaches the echo server."""
    s = connect_from("127.0.0.1", port)
    try:
        s.sendall(b"\x05\x01\x00" + ipv4_request(1, "127.0.0.1", echo_port))
        if recv_exact(s, 2) != b"\x05\x00" or read_socks5_reply(s)[0] != 0:
            return False
        s.sendall(b"back")
        return recv_exact(s, 4) == b"back"
    except OSError:
        return False
    finally:
        s.close()


def tcp_map_served(port):
    """Whether the TCP mapper on port relays to its echo server."""
    try:
        with connect_from("127.0.0.1", port) as s:
            s.sendall(b"back")
            return recv_exact(s, 4) == b"back"
    except OSError:
        return False


def udp_map_served(port, timeout=WAIT):
    """Whether a new sender's datagram to the UDP mapper on port comes back
    from its echo."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        bind_any_port(s)
        s.sendto(b"back", ("127.0.0.1", port))
        try:
            return s.recvfrom(100)[0] == b"echo:back"
        except socket.timeout:
            return False


def mappers_config(test, port):
    """The daemon's configuration with a TCP and a UDP mapper to echo
    servers of test's; sets test.tcp_map and test.udp_map to their ports."""
    test.tcp_map, test.udp_map = free_port(), free_port(socket.SOCK_DGRAM)
    return CONFIG.format(port=port) + MAPPERS.format(
        tcp_map=test.tcp_map, echo=test.echo.port, udp_map=test.udp_map,
        udp_echo=test.udp_echo.port)


SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def sanitizer_files_for(test, uid):
    """The sanitizer options of this run, with their files (reports and
    suppressions) moved to a folder that user can reach: a checkout under a
    folder only its owner enters is closed to it. The reports come back to
    this run's reports folder at the end, so that they still fail the run."""
    env = {}
    folder = tempfile.mkdtemp(prefix="tarvex-sanitizer-")
    os.chown(folder, uid, uid)
    where = {}  # a moved log path: the folder its reports belong in

    def bring_back():
        # A report is the log path with the process id appended.
        for name in os.listdir(folder):
            for moved in where:
                if name.startswith(os.path.basename(moved) + "."):
                    shutil.copy(os.path.join(folder, name), where[moved])
        shutil.rmtree(folder, ignore_errors=True)
    test.addCleanup(bring_back)
    for key in SANITIZER_OPTIONS:
        if not os.environ.get(key):
            continue
        parts = []
        for part in os.environ[key].split(":"):
            name, _, path = part.partition("=")
            if name in ("log_path", "suppressions"):
                # Named apart, so that no copied input reads as a report.
                moved = os.path.join(folder, name + "-" + os.path.basename(path))
                if name == "suppressions":
                    shutil.copy(path, moved)
                else:
                    where[moved] = os.path.dirname(path)
                part = "%s=%s" % (name, moved)
            parts.append(part)
        env[key] = ":".join(parts)
    return env


class Exhaustion(unittest.TestCase):
    def setUp(self):
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)
        self.udp_echo = UdpEcho("127.0.0.1")
        self.addCleanup(self.udp_echo.close)
        self.port = free_port()

    def daemon(self, **kw):
        d = Daemon(CONFIG.format(port=self.port), **kw)
        self.addCleanup(d.stop)
        idle = idle_counts(d, self.port)
        return d, idle

    def assert_waits_quietly(self, d):
        """Over a second of shortage the daemon takes little CPU."""
        before = cpu_seconds(d.proc.pid)
        time.sleep(1.0)  # the span over which the CPU time is measured
        self.assertLess(cpu_seconds(d.proc.pid) - before, 0.3)

    def test_descriptors_run_out_and_come_back(self):
        d, (_, idle_fds) = self.daemon()
        held = relaying_client(self.port, self.echo.port)  # two descriptors
        self.addCleanup(held.close)
        # Room for four more clients, each of which then waits in its
        # greeting holding one descriptor.
        limit = idle_fds + 2 + 4
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
        fillers = []
        self.addCleanup(lambda: [s.close() for s in fillers])
        for n in range(4):
            fillers.append(connect_from("127.0.0.1", self.port))
            fillers[-1].sendall(b"\x05")
            self.assertTrue(wait_until(lambda: counts(d.proc.pid)[1] >= idle_fds + 2 + n + 1))
        # These stay in the queue while every accept fails.
        queued = [connect_from("127.0.0.1", self.port) for _ in range(3)]
        self.addCleanup(lambda: [s.close() for s in queued])
        self.assert_waits_quietly(d)
        self.assertTrue(still_relays(held))
        for s in fillers:
            s.close()
        # The queued clients are taken now, and served.
        for s in queued:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        d.wait_log(r"Accepting clients again after \d+ failed accepts\n")
        log = d.log()
        self.assertEqual(log.count("Accepting clients again"), 1, log)
        self.assertEqual(log.count("Accept() in socks thread: Too many open files\n"), 1, log)

    def test_no_descriptor_for_the_way_out(self):
        # A client taken with the last descriptor there is: the socket its
        # request needs cannot be made, and it is told so.
        chained = ("[Socks]\nup socks5 127.0.0.1:%d 0\n[User]\nip 127.0.0.2\ndefrule allow\n"
                   "nextsocks up\n" % free_port())
        d = Daemon(CONFIG.format(port=self.port).replace("[User]", chained + "[User]", 1))
        self.addCleanup(d.stop)
        _, idle_fds = idle_counts(d, self.port)
        limits = resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (idle_fds + 1, limits[1]))
        cases = [
            ("CONNECT", "127.0.0.1", ipv4_request(1, "127.0.0.1", self.echo.port),
             "Failed to create socket with peer: socket() error: Too many open files\n"),
            ("BIND", "127.0.0.1", ipv4_request(2, "127.0.0.1", 0),
             "Failed to create socket for bind: socket() error: Too many open files\n"),
            ("CONNECT through the next server", "127.0.0.2",
             ipv4_request(1, "127.0.0.1", self.echo.port),
             "Failed to create socket with socks: socket() error: Too many open files\n"),
        ]
        for name, source, request, line in cases:
            with self.subTest(name):
                s = connect_from(source, self.port)
                s.sendall(b"\x05\x01\x00" + request)
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                self.assertEqual(read_socks5_reply(s)[0], 1, d.log()[-2000:])
                self.assertTrue(closed(s))
                d.wait_log(re.escape(line))
                # The client's descriptor is back for the next one.
                self.assertTrue(wait_until(lambda: fd_count(d.proc.pid) == idle_fds))
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, limits)
        s = relaying_client(self.port, self.echo.port)
        self.assertTrue(still_relays(s))
        s.close()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the daemon as a user of its own")
    def test_threads_run_out_and_come_back(self):
        # The thread limit counts every thread of the daemon's user, so the
        # daemon runs as a user that nothing else runs as.
        uid = 2000000000 + os.getpid() % 1000000
        sanitizer_env = sanitizer_files_for(self, uid)

        def prepare(folder):
            # That user may not reach the build (a checkout under a folder
            # only its owner enters): the daemon runs from a copy in its own
            # folder, which it enters as its working folder.
            shutil.copy2(TARVEX, os.path.join(folder, "tarvex"))
            for name in os.listdir(folder):
                os.chown(os.path.join(folder, name), uid, uid)
            os.chown(folder, uid, uid)

        def start(limit):
            """The daemon as that user, allowed limit threads in all."""
            launcher = ("import os, resource, sys; os.setgroups([]); os.setgid(%d); "
                        "os.setuid(%d); resource.setrlimit(resource.RLIMIT_NPROC, (%d, %d)); "
                        "os.execv(sys.argv[1], sys.argv[1:])" % (uid, uid, limit, limit))
            d = Daemon(mappers_config(self, self.port), binary="/usr/bin/python3",
                       args=["-c", launcher, "./tarvex", "tarvex.cfg"], prepare=prepare,
                       env=sanitizer_env)
            self.addCleanup(d.stop)
            if not wait_until(lambda: d.proc.poll() is not None or listens_on(d.proc.pid, self.port)):
                self.fail("the daemon never listened:\n" + d.stdout() + d.log())
            if d.proc.poll() is not None:
                out = d.stdout()
                # A temporary folder mounted noexec, say: nothing to test here.
                if "Permission denied" in out and "execv" in out:
                    self.skipTest("user %d cannot run a program from %s: %s"
                                  % (uid, d.dir, out.strip().splitlines()[-1]))
                self.fail("the daemon as user %d ended at once:\n%s%s" % (uid, out, d.log()))
            return d, idle_counts(d, self.port)[0]

        # Once without a limit to learn its idle thread count, then with room
        # for three client threads.
        d, idle_threads = start(resource.getrlimit(resource.RLIMIT_NPROC)[1])
        d.stop()
        d, _ = start(idle_threads + 3)
        held = [relaying_client(self.port, self.echo.port) for _ in range(3)]
        self.addCleanup(lambda: [s.close() for s in held])
        # No thread for these: each is closed without a byte.
        for _ in range(5):
            s = connect_from("127.0.0.1", self.port)
            s.sendall(b"\x05\x01\x00")
            try:
                self.assertEqual(s.recv(2), b"")
            except ConnectionResetError:
                pass
            s.close()
        # Nor for the mappers' clients: a TCP one is closed, a new UDP
        # sender's datagram dropped.
        for _ in range(3):
            self.assertTrue(refused(connect_from("127.0.0.1", self.tcp_map), b"data"))
            self.assertFalse(udp_map_served(self.udp_map, timeout=0.2))
        self.assert_waits_quietly(d)
        for s in held:
            self.assertTrue(still_relays(s))
        # A thread comes free: the next client is served on it.
        held.pop().close()

        def served():
            s = connect_from("127.0.0.1", self.port)
            try:
                s.sendall(b"\x05\x01\x00")
                return s.recv(2) == b"\x05\x00"
            except ConnectionResetError:
                return False
            finally:
                s.close()
        self.assertTrue(wait_until(served, WAIT, interval=0.1))
        self.assertTrue(wait_until(lambda: tcp_map_served(self.tcp_map), WAIT, interval=0.1))
        self.assertTrue(wait_until(lambda: udp_map_served(self.udp_map, timeout=0.5), WAIT))
        # Told once for each listening socket, the SOCKS listener's and the
        # TCP mapper's; the UDP mapper tells each sender it drops.
        d.wait_log(r"Creating client threads again after \d+ failed\n", count=2)
        log = d.log()
        self.assertEqual(log.count("Failed to create thread\n"), 2, log)
        self.assertEqual(log.count("Creating client threads again"), 2, log)
        self.assertIn("Mapper Error: Failed to start udp mapper thread\n", log)


@unittest.skipIf(sanitizer_build(), "the sanitizer's allocator stands in for the system's, and "
                 "a preloaded one cannot make it fail")
class MemoryExhaustion(unittest.TestCase):
    """Allocations fail, as they do when memory is short, while clients come
    to the SOCKS listener and both kinds of mapper."""

    def setUp(self):
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)
        self.udp_echo = UdpEcho("127.0.0.1")
        self.addCleanup(self.udp_echo.close)

    def start(self, smallest, every):
        flags = tempfile.mkdtemp(prefix="tarvex-nomem-")
        self.addCleanup(shutil.rmtree, flags, ignore_errors=True)
        self.flag = os.path.join(flags, "short")
        self.port = free_port()
        d = Daemon(mappers_config(self, self.port), env={
            "LD_PRELOAD": FAILING_ALLOC, "TARVEX_FAIL_ALLOC": self.flag,
            "TARVEX_FAIL_ALLOC_MIN": str(smallest), "TARVEX_FAIL_ALLOC_EVERY": str(every)})
        self.addCleanup(d.stop)
        idle_counts(d, self.port)
        self.assertTrue(wait_until(lambda: udp_map_served(self.udp_map, timeout=0.5)), d.log())
        return d

    def test_memory_runs_out_and_comes_back(self):
        # Blocks of a page or more (buffers) fail first when memory runs
        # short; at worst every allocation does. One in a few failing, of any
        # size, meets each client somewhere else: in its entry, its
        # handshake, its relay, its end.
        cases = [("large blocks fail", 4096, 1, True), ("every block fails", 0, 1, True),
                 ("one block in 7 fails", 0, 7, False)]
        for name, smallest, every, none_served in cases:
            with self.subTest(name):
                d = self.start(smallest, every)
                held = relaying_client(self.port, self.echo.port)
                self.addCleanup(held.close)
                idle_fds = fd_count(d.proc.pid)
                open(self.flag, "w").close()
                time.sleep(0.1)  # the allocator looks for the flag every 10 ms
                request = b"\x05\x01\x00" + ipv4_request(1, "127.0.0.1", self.echo.port)
                for _ in range(5 if none_served else 40):
                    if none_served:
                        self.assertTrue(refused(connect_from("127.0.0.1", self.port), request))
                        self.assertTrue(refused(connect_from("127.0.0.1", self.tcp_map), b"data"))
                        self.assertFalse(udp_map_served(self.udp_map, timeout=0.2))
                    else:
                        # Served or not: each client is left once it is
                        # answered or a moment has passed.
                        for port, data in ((self.port, request), (self.tcp_map, b"data")):
                            with connect_from("127.0.0.1", port, timeout=0.5) as s:
                                try:
                                    s.sendall(data)
                                    s.recv(100)
                                except OSError:
                                    pass
                        udp_map_served(self.udp_map, timeout=0.1)
                        self.assertTrue(still_relays(held), d.log()[-3000:])
                self.assertTrue(still_relays(held), d.log()[-3000:])
                self.assertIsNone(d.proc.poll(), d.stdout()[-3000:])
                os.unlink(self.flag)
                for served in (lambda: socks_served(self.port, self.echo.port),
                               lambda: tcp_map_served(self.tcp_map),
                               lambda: udp_map_served(self.udp_map)):
                    self.assertTrue(wait_until(served, WAIT, interval=0.1), d.log()[-3000:])
                # Every client ended, by its end or its time-out, and gave
                # back what it had; the UDP senders' associations wait for
                # theirs.
                held.close()
                self.assertTrue(wait_until(lambda: fd_count(d.proc.pid) <= idle_fds, 3 * WAIT),
                                "descriptors %d, were %d\n%s"
                                % (fd_count(d.proc.pid), idle_fds, d.log()[-3000:]))
                self.assertIn("Not enough memory for", d.log())
                self.assertNotIn("ended for want of memory", d.stdout())
                d.stop()


class ControlExhaustion(ControlTest):
    def test_the_control_connection_outlasts_a_descriptor_shortage(self):
        d = self.start_control()
        _, idle_fds = idle_counts(d, self.cport)
        # No room for one more descriptor. The accept already waiting holds
        # the one it will hand out, so the first connection is served; every
        # accept after it fails.
        limits = resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (idle_fds, limits[1]))
        first = RawControl(self.cport)
        self.addCleanup(first.close)
        self.assertEqual(first.login(), b"-200 Authentication ok\0")
        self.assertEqual(first.command(b"QUIT"), b"-299 Closing connection by request\0")
        self.assertTrue(first.closed())
        c = RawControl(self.cport, greet=False)  # waits in the queue
        self.addCleanup(c.close)
        d.wait_log(r"Socket error: Accept\(\): Too many open files\n")
        before = cpu_seconds(d.proc.pid)
        time.sleep(1.0)  # the span over which the retries are watched
        self.assertLess(cpu_seconds(d.proc.pid) - before, 0.3)
        self.assertTrue(listening(self.cport))
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, limits)
        # The queued connection is taken now, and served.
        c.greet()
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        d.wait_log(r"Accepting control connections again after \d+ failed accepts\n")
        self.assertEqual(d.log().count("Accept(): Too many open files\n"), 1, d.log())


def socks_connect_outcome(port, echo_port):
    """A SOCKS5 CONNECT to the echo: its reply code, or None when the daemon
    closed the connection first; a client that got in echoes a byte."""
    try:
        s = connect_from("127.0.0.1", port)
    except OSError:
        return None
    with s:
        try:
            s.sendall(b"\x05\x01\x00")
            if recv_exact(s, 2) != b"\x05\x00":
                return None
            s.sendall(ipv4_request(1, "127.0.0.1", echo_port))
            code = read_socks5_reply(s)[0]
            if code == 0:
                s.sendall(b"e")
                recv_exact(s, 1)
            return code
        except (OSError, AssertionError, IndexError):
            return None


def summed(log, shown_text, summary_pattern):
    """How many failures the log tells of: the lines shown one by one and
    the counts of the summary lines."""
    return log.count(shown_text) + sum(int(n) for n in re.findall(summary_pattern, log))


class DescriptorFloods(unittest.TestCase):
    """Clients keep coming while descriptors are short: every descriptor a
    client gives back lets one more in, and a client that got in may find
    none for its destination. Each episode is told once, however often
    accepts and failures alternate, and every failure is counted."""

    SOCKET_SUMMARY = r"(\d+) more client sockets could not be created: Too many open files\n"

    def test_socks_clients_at_the_limit(self):
        echo_server = Server(echo)
        self.addCleanup(echo_server.close)
        port = free_port()
        d = Daemon(CONFIG.format(port=port))
        self.addCleanup(d.stop)
        _, idle_fds = idle_counts(d, port)
        limits = resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (idle_fds + 10, limits[1]))
        outcomes = []
        threads = [threading.Thread(target=lambda: outcomes.append(
            socks_connect_outcome(port, echo_server.port))) for _ in range(30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(3 * WAIT)
        self.assertEqual(len(outcomes), 30)
        no_socket = outcomes.count(1)  # no descriptor for the destination
        # Room again, and a client: a second later the episode is over.
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, limits)
        self.assertEqual(socks_connect_outcome(port, echo_server.port), 0)
        if no_socket:
            d.wait_log(r"Creating client sockets again after %d failed\n" % no_socket)
        log = d.log()
        self.assertLessEqual(log.count("Accept() in socks thread: Too many open files\n"), 1, log)
        self.assertLessEqual(log.count("Accepting clients again"), 1, log)
        self.assertEqual(summed(log, "Failed to create socket with peer: socket() error: Too many "
                                "open files\n", self.SOCKET_SUMMARY), no_socket, log)
        self.assertLessEqual(log.count("Creating client sockets again"), 1, log)

    def test_udp_mapper_senders_at_the_limit(self):
        echo_server = UdpEcho("127.0.0.1")
        self.addCleanup(echo_server.close)
        port = free_port(socket.SOCK_DGRAM)
        d = Daemon("[Global]\nbind 0\nlogfile tarvex.log\nloglevel 2\n[UdpMap]\nbind 127.0.0.1:%d\n"
                   "ip 127.0.0.1\ntimeout 30\ndest ips 127.0.0.1:%d\n" % (port, echo_server.port))
        self.addCleanup(d.stop)
        d.wait_log(r"starting mapper thread")
        pid = d.proc.pid
        seen = []
        self.assertTrue(wait_until(lambda: seen.append(counts(pid)[1]) or
                                   (len(seen) >= 5 and len(set(seen[-5:])) == 1), interval=0.05))
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (seen[-1] + 4, limits[1]))
        # Each sender a client of its own, with a socket for as long as the
        # mapper's time-out: the first four get one.
        senders = []
        for n in range(30):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(u.close)
            bind_any_port(u)
            u.sendto(b"q%d" % n, ("127.0.0.1", port))
            senders.append(u)

        time.sleep(0.5)  # the span in which the echo answers those that got in

        def answered(u):
            try:
                return u.recv(100, socket.MSG_DONTWAIT).startswith(b"echo:")
            except BlockingIOError:
                return False
        no_socket = sum(not answered(u) for u in senders)
        self.assertGreater(no_socket, 0)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        late = senders[-1]
        late.settimeout(WAIT)
        late.sendto(b"late", ("127.0.0.1", port))
        self.assertEqual(late.recv(100), b"echo:late")
        d.wait_log(r"Creating client sockets again after %d failed\n" % no_socket)
        log = d.log()
        self.assertEqual(summed(log, "Failed to create socket for udp: socket() error: Too many "
                                "open files\n", self.SOCKET_SUMMARY), no_socket, log)
        self.assertLessEqual(log.count("Failed to create socket for udp"), 2 * 5, log)


if __name__ == "__main__":
    unittest.main()
