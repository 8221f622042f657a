"""A bad network between the clients, the daemon and the destinations:
packets lost, delayed with jitter, reordered and duplicated. CONNECT and
TCP mapper transfers arrive byte for byte; what UDP associations and the
UDP mapper carry arrives as a subset of what was sent, every datagram
whole (duplicates allowed: the network makes them); an idle client's
time-out fires when configured, clients that vanish end by it, and then no
thread or descriptor of theirs is left.

The daemon sits in a network namespace of its own; clients and
destinations in another, so that both legs of every relay cross the bad
link. The link is a veth pair under tc netem where the kernel has netem;
elsewhere two tun devices, one in each namespace, joined by a wire in this
process that does what netem would. Skipped where network namespaces
cannot be made (no root, no iproute2) or neither link is possible."""

import fcntl
import hashlib
import heapq
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

from harness import WAIT, Daemon, recv_exact
from socksutil import Server, echo, ipv4_request, read_socks5_reply, split_udp, udp_header
from soak_support import SETTLE, enter, idle_counts, in_thread, netns_launcher, run, wait_idle

LOSS, DELAY, JITTER, REORDER, DUPLICATE = 0.02, 0.050, 0.010, 0.05, 0.01
TIMEOUT = 3  # seconds, the User entry's and the mappers' time-out

CONFIG = """[Global]
bind {daemon}:{port}
logfile tarvex.log
userlog user.log
loglevel 2
[Rules]
all allow both to {net} *
[User]
ip {net}
rules all
defrule deny
timeout {timeout}
[TcpMap]
bind {daemon}:{tcp_map}
ip {net}
timeout {timeout}
dest ips {peer}:{echo}
[UdpMap]
bind {daemon}:{udp_map}
ip {net}
timeout {timeout}
dest ips {peer}:{udp_echo}
"""


class Wire:
    """netem in user space: moves IP packets between two tun devices, each
    way losing, delaying (with jitter), reordering and duplicating them as
    tc netem does (a reordered packet goes at once, the others after the
    delay)."""

    def __init__(self, fd_a, fd_b, seed):
        self.fds = (fd_a, fd_b)
        self.stop = threading.Event()
        self.seen = {"packets": 0, "lost": 0, "duplicated": 0, "reordered": 0}
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._pump, args=(src, dst, seed + i), daemon=True)
                        for i, (src, dst) in enumerate([(fd_a, fd_b), (fd_b, fd_a)])]
        for t in self.threads:
            t.start()

    def _pump(self, src, dst, seed):
        rnd = random.Random(seed)
        due = []  # (when, order, packet)
        order = 0
        while not self.stop.is_set():
            now = time.monotonic()
            wait = min(0.1, max(0.0, due[0][0] - now)) if due else 0.1
            if select.select([src], [], [], wait)[0]:
                packet = os.read(src, 65536)
                now = time.monotonic()
                self.count("packets")
                if rnd.random() < LOSS:
                    self.count("lost")
                    continue
                copies = 2 if rnd.random() < DUPLICATE else 1
                if copies == 2:
                    self.count("duplicated")
                for _ in range(copies):
                    late = DELAY + rnd.uniform(-JITTER, JITTER)
                    if rnd.random() < REORDER:
                        late = 0
                        self.count("reordered")
                    heapq.heappush(due, (now + late, order, packet))
                    order += 1
            while due and due[0][0] <= time.monotonic():
                try:
                    os.write(dst, heapq.heappop(due)[2])
                except OSError:  # the far side is down: the packet is lost
                    pass

    def count(self, what):
        with self.lock:
            self.seen[what] += 1

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(WAIT)
        for fd in self.fds:
            os.close(fd)


TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000


def open_tun(netns, name):
    """A tun device made in netns; its descriptor."""
    def make():
        enter(netns)
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        return fd
    return in_thread(make)


class BadNetwork:
    """The daemon's namespace and the peers' (clients and destinations),
    joined by a bad link. vanishing is a client address whose packets can
    be made to go nowhere."""

    daemon, peer, vanishing, net = "10.78.0.1", "10.78.0.2", "10.78.0.3", "10.78.0.0/24"

    def __init__(self):
        tag = "tarvex-%d-%d" % (os.getpid(), id(self) % 10000)
        self.daemon_ns, self.peer_ns = tag + "-d", tag + "-p"
        self.made, self.wire, self.link = [], None, None
        try:
            for ns in (self.daemon_ns, self.peer_ns):
                self.ip("netns", "add", ns)
                self.made.append(ns)
                self.ip("-n", ns, "link", "set", "lo", "up")
            self.link = self.netem_link() or self.tun_link()
            self.ip("-n", self.daemon_ns, "addr", "add", self.daemon + "/24", "dev", "bad-d")
            for address in (self.peer, self.vanishing):
                self.ip("-n", self.peer_ns, "addr", "add", address + "/24", "dev", "bad-p")
            for ns, dev in ((self.daemon_ns, "bad-d"), (self.peer_ns, "bad-p")):
                self.ip("-n", ns, "link", "set", dev, "up")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def ip(*args):
        r = run("ip", *args)
        if r.returncode != 0:
            raise OSError("ip %s: %s" % (" ".join(args), r.stdout.decode(errors="replace")))

    def netem_link(self):
        """A veth pair with netem on both ends; None where there is no netem."""
        self.ip("-n", self.daemon_ns, "link", "add", "bad-d", "type", "veth", "peer", "name",
                "bad-p", "netns", self.peer_ns)
        for ns, dev in ((self.daemon_ns, "bad-d"), (self.peer_ns, "bad-p")):
            r = run("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "netem",
                    "delay", "%dms" % (DELAY * 1000), "%dms" % (JITTER * 1000),
                    "loss", "%g%%" % (LOSS * 100), "duplicate", "%g%%" % (DUPLICATE * 100),
                    "reorder", "%g%%" % (REORDER * 100))
            if r.returncode != 0:
                self.ip("-n", self.daemon_ns, "link", "del", "bad-d")
                return None
        return "tc netem"

    def tun_link(self):
        if not os.path.exists("/dev/net/tun"):
            raise OSError("neither tc netem nor /dev/net/tun")
        self.wire = Wire(open_tun(self.daemon_ns, "bad-d"), open_tun(self.peer_ns, "bad-p"),
                         seed=os.getpid())
        return "tun devices and a wire of this test's"

    def in_peer_side(self, fn):
        return in_thread(lambda: (enter(self.peer_ns), fn())[1])

    def socket(self, kind=socket.SOCK_STREAM, source=None):
        """A socket on the peers' side, bound to source (the peer address
        unless told)."""
        def make():
            s = socket.socket(socket.AF_INET, kind)
            s.settimeout(WAIT)
            s.bind((source or self.peer, 0))
            return s
        return self.in_peer_side(make)

    def connect(self, port, source=None):
        s = self.socket(source=source)
        s.connect((self.daemon, port))
        return s

    def vanish(self):
        """Packets from the vanishing address go nowhere from now on."""
        self.ip("-n", self.peer_ns, "rule", "add", "from", self.vanishing, "blackhole")

    def close(self):
        if self.wire:
            self.wire.close()
        for ns in self.made:
            run("ip", "netns", "del", ns)
        self.made = []


def network():
    """A BadNetwork, or the reason why none can be made here."""
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("tc"):
        return None, "needs root, iproute2 and tc for network namespaces"
    try:
        return BadNetwork(), None
    except (OSError, subprocess.SubprocessError) as e:
        return None, "no bad link can be made here: %s" % e


class UdpEcho:
    """Sends every datagram back where it came from, unchanged."""

    def __init__(self, sock):
        self.sock = sock
        self.port = sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        self.sock.settimeout(None)
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


def datagram(i):
    """Datagram number i: its number and a body that tells whether it is whole."""
    body = hashlib.sha256(b"%d" % i).digest() * (1 + i % 8)
    return struct.pack("!I", i) + body


def check_datagrams(test, what, sent, received):
    """What came back is a subset of what was sent, every datagram whole,
    and most of it came: the loss is a few per cent each way."""
    numbers = set()
    for d in received:
        i = struct.unpack("!I", d[:4])[0]
        test.assertTrue(i < sent and d == datagram(i), "%s: a datagram came back changed" % what)
        numbers.add(i)
    test.assertGreater(len(numbers), sent // 2, "%s: %d of %d came back" % (what, len(numbers), sent))


def collect(sock, until, unwrap=None):
    """Every datagram on sock that came by the monotonic time until."""
    got = []
    while True:
        sock.settimeout(max(0.01, until - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        got.append(unwrap(data) if unwrap else data)
    return got


class BadNetworkSoak(unittest.TestCase):
    def setUp(self):
        net, reason = network()
        if net is None:
            self.skipTest(reason)
        self.net = net
        self.addCleanup(net.close)
        self.echo = net.in_peer_side(lambda: Server(echo, host=net.peer))
        self.addCleanup(self.echo.close)
        self.udp_echo = UdpEcho(net.socket(socket.SOCK_DGRAM))
        self.addCleanup(self.udp_echo.close)

    def start_daemon(self):
        net = self.net
        ports = []

        def hold(kind):
            s = socket.socket(socket.AF_INET, kind)
            if kind == socket.SOCK_STREAM:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((net.daemon, 0))
            ports.append(s.getsockname()[1])
            if kind == socket.SOCK_DGRAM:
                s.close()  # a UDP socket could not bind beside it
            return s
        # The namespace is the test's own: its ports are free for the taking.
        holds = in_thread(lambda: (enter(net.daemon_ns),
                                   [hold(socket.SOCK_STREAM), hold(socket.SOCK_STREAM),
                                    hold(socket.SOCK_DGRAM)])[1])
        self.addCleanup(lambda: [s.close() for s in holds])
        self.port, self.tcp_map, self.udp_map = ports
        cfg = CONFIG.format(daemon=net.daemon, peer=net.peer, net=net.net, port=self.port,
                            tcp_map=self.tcp_map, echo=self.echo.port, udp_map=self.udp_map,
                            udp_echo=self.udp_echo.port, timeout=TIMEOUT)
        launcher = netns_launcher(net.daemon_ns)
        d = Daemon(cfg, binary=launcher[0], args=launcher[1:])
        self.addCleanup(d.stop)
        return d, idle_counts(d, self.port)

    def socks5(self, request, source=None):
        s = self.net.connect(self.port, source)
        s.sendall(b"\x05\x01\x00" + request)
        self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        reply = read_socks5_reply(s)
        self.assertEqual(reply[0], 0, reply)
        return s, reply

    def transfer(self, s, seed, size=96 * 1024):
        """Sends size bytes through s to the echo and checks each that comes back."""
        data = random.Random(seed).randbytes(size)
        done = []
        t = threading.Thread(target=lambda: done.append(s.sendall(data) or True), daemon=True)
        t.start()
        back = recv_exact(s, size)
        t.join(WAIT)
        return done == [True] and back == data

    def test_a_bad_network(self):
        net = self.net
        d, idle = self.start_daemon()
        # Byte-exact streams: SOCKS5 CONNECT clients and a TCP mapper client
        # at once.
        streams = [self.socks5(ipv4_request(1, net.peer, self.echo.port))[0] for _ in range(3)]
        streams.append(net.connect(self.tcp_map))
        results = {}
        threads = [threading.Thread(target=lambda i=i, s=s: results.update({i: self.transfer(s, i)}))
                   for i, s in enumerate(streams)]
        for t in threads:
            t.start()

        # Meanwhile numbered datagrams through an association and the mapper.
        count = 200
        udp = net.socket(socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        assoc, reply = self.socks5(ipv4_request(3, net.peer, udp.getsockname()[1]))
        self.addCleanup(assoc.close)
        relay = (net.daemon, reply[2])
        mapped = net.socket(socket.SOCK_DGRAM)
        self.addCleanup(mapped.close)
        for i in range(count):
            udp.sendto(udp_header(net.peer, self.udp_echo.port) + datagram(i), relay)
            mapped.sendto(datagram(i), (net.daemon, self.udp_map))
            time.sleep(0.005)
        until = time.monotonic() + 1.0  # the last datagrams' way back
        via_association = collect(udp, until, unwrap=lambda d: split_udp(d)[2])
        check_datagrams(self, "UDP ASSOCIATE", count, via_association)
        check_datagrams(self, "UDP mapper", count, collect(mapped, until))

        for t in threads:
            t.join(4 * WAIT)
        self.assertEqual(results, {i: True for i in range(len(streams))}, d.log()[-3000:])
        for s in streams:
            s.close()

        # An idle client is ended when its time-out has passed, not before.
        idle_client, _ = self.socks5(ipv4_request(1, net.peer, self.echo.port))
        self.addCleanup(idle_client.close)
        quiet_since = time.monotonic()
        idle_client.settimeout(TIMEOUT + WAIT)
        self.assertEqual(idle_client.recv(1), b"")
        waited = time.monotonic() - quiet_since
        # The daemon's clock started when it sent the reply; a lost reply is
        # sent again after a retransmission time-out (200 ms at least, more
        # after a second loss), by which the client saw it later.
        self.assertGreaterEqual(waited, TIMEOUT - 1.0)
        self.assertLess(waited, TIMEOUT + 2.0)

        # Clients that vanish at each stage end by their time-out too.
        gone = [net.connect(self.port, net.vanishing)]  # before its greeting
        gone.append(self.socks5(ipv4_request(1, net.peer, self.echo.port), net.vanishing)[0])
        gone[-1].sendall(b"ping")
        self.assertEqual(recv_exact(gone[-1], 4), b"ping")
        gone.append(self.socks5(ipv4_request(3, "0.0.0.0", 0), net.vanishing)[0])
        gone.append(net.connect(self.tcp_map, net.vanishing))
        net.vanish()
        for s in gone:
            s.close()
        udp.close()
        assoc.close()
        # Nothing of any client stays: every thread and descriptor comes back.
        wait_idle(self, d, idle, timeout=TIMEOUT + SETTLE)
        log = d.log()
        self.assertGreaterEqual(log.count("<%s:" % net.vanishing), len(gone), log[-3000:])
        ended = "timeout waiting data for/from client\n"
        self.assertGreaterEqual(log.count(ended), len(gone), log[-3000:])
        self.assertIsNone(d.proc.poll())
        print("bad link: %s%s" % (net.link, ", %r" % net.wire.seen if net.wire else ""))


if __name__ == "__main__":
    unittest.main()
