"""The long soak that scripts/soak runs (not part of the test command).

For the minutes given, one daemon serves at once: SOCKS5 CONNECT, BIND and
UDP ASSOCIATE clients; CONNECT clients chained through a next server
(microsocks) that is stopped and started again; TCP and UDP mapper
clients; clients that vanish mid-handshake. Every few seconds the
configuration is re-read, alternating between two that differ in the
time-outs (so each re-read restarts both mappers and cuts their clients),
and tarvexctl lists the clients and kills one. Every transfer is checked
byte for byte: a client cut by a kill, a re-read or the stopped next server
is counted as cut, never as a failure, as long as what it got was right.

Every 10 s the daemon's resident memory, descriptors and threads go into a
CSV. The run fails when a transfer was corrupt, the daemon died, a kind of
client was never served, a measure grew without bound (see grows() below),
or, once the traffic has stopped, the descriptors and threads do not come
back to their idle counts."""

import argparse
import collections
import csv
import hashlib
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from controlutil import KEY, PASSWORD, ctl_command, ctl_env, wait_control_listening
from harness import WAIT, Daemon, bind_any_port, free_port, recv_exact, wait_until
from socksutil import (Server, UdpEcho, connect_from, digest_b64, ipv4_request,
                       read_socks5_reply, split_udp, udp_header)
from soak_support import SETTLE, abort, counts, idle_counts

SAMPLE_EVERY = 10  # seconds
REREAD_EVERY = 5
KILL_EVERY = 2
NEXT_SERVER_UP, NEXT_SERVER_DOWN = 20, 5  # seconds, in turn
TCP_REPAIR = 19


def source(net=1):
    """A client's address in 127.NET.0.0/16. Spread over many addresses, the
    clients' closed connections wait out TIME_WAIT there and not on the ports
    of 127.0.0.1, which every other test on the machine binds."""
    return "127.%d.%d.%d" % (net, random.randint(0, 255), random.randint(1, 254))

CONFIG = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog user.log
loglevel 2
timeout 10
controlbind 127.0.0.1:{cport}
controlips 127.0.0.1
controllogin admin
controlpass {digest}
rsakey tarvex.key
[Socks]
up socks5 127.0.0.1:{next_port} 0
[Rules]
all allow both to 127.0.0.0/8 *
[User]
ip 127.2.0.0/16
defrule allow
nextsocks up
timeout {timeout}
[User]
ip 127.0.0.0/8
rules all
defrule deny
timeout {timeout}
[TcpMap]
bind 127.0.0.1:{tcp_map}
ip 127.0.0.0/8
timeout {timeout}
dest ips 127.0.0.1:{echo}
[UdpMap]
bind 127.0.0.1:{udp_map}
ip 127.0.0.0/8
timeout {timeout}
dest ips 127.0.0.1:{udp_echo}
"""


class Tally:
    """Outcomes per kind of client: ok, cut, refused, corrupt."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by_kind = collections.defaultdict(collections.Counter)
        self.corrupt = []

    def add(self, kind, outcome, detail=""):
        with self.lock:
            self.by_kind[kind][outcome] += 1
            if outcome == "corrupt":
                self.corrupt.append("%s: %s" % (kind, detail))

    def total(self, outcome):
        with self.lock:
            return sum(c[outcome] for c in self.by_kind.values())


def sized_echo(conn):
    """Echoes a stream that starts with its length (4 bytes, the header
    counted) and then closes first, so that its end of the connection and
    not the relay's waits out TIME_WAIT: on the echo's own port rather than
    on an ephemeral port of 127.0.0.1."""
    back = 0
    size = None
    head = b""
    while size is None or back < size:
        data = conn.recv(65536)
        if not data:
            return
        if size is None:
            head += data[:4 - len(head)]
            if len(head) == 4:
                size = struct.unpack("!I", head)[0]
        conn.sendall(data)
        back += len(data)


def payload(size):
    return struct.pack("!I", size) + random.randbytes(size - 4)


def stream(sock, data):
    """Sends data through sock to an echo and reads it back: "ok", "cut"
    (the connection ended early, what came was right) or "corrupt"."""
    sender = threading.Thread(target=lambda: _send_quietly(sock, data), daemon=True)
    sender.start()
    back = b""
    try:
        while len(back) < len(data):
            chunk = sock.recv(len(data) - len(back))
            if not chunk:
                break
            back += chunk
    except OSError:
        pass
    sender.join(WAIT)
    if back != data[:len(back)]:
        return "corrupt"
    return "ok" if len(back) == len(data) else "cut"


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def datagram(i):
    return struct.pack("!I", i) + hashlib.sha256(b"%d" % i).digest() * (1 + i % 4)


def whole(d):
    return len(d) >= 4 and d == datagram(struct.unpack("!I", d[:4])[0])


class Soak:
    def __init__(self, minutes, csv_path):
        self.minutes = minutes
        self.csv_path = csv_path
        self.stop = threading.Event()
        self.tally = Tally()
        self.echo = Server(sized_echo)
        self.udp_echo = UdpEcho("127.0.0.1")
        self.port, self.cport, self.tcp_map, self.next_port = (free_port() for _ in range(4))
        self.udp_map = free_port(socket.SOCK_DGRAM)
        self.next_server = None
        self.samples = []

    def config(self, timeout):
        return CONFIG.format(port=self.port, cport=self.cport, digest=digest_b64(PASSWORD),
                             next_port=self.next_port, timeout=timeout, tcp_map=self.tcp_map,
                             echo=self.echo.port, udp_map=self.udp_map,
                             udp_echo=self.udp_echo.port)

    # The daemon's peers and helpers.

    def start_next_server(self):
        self.next_server = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p",
                                             str(self.next_port)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_next_server(self):
        if self.next_server:
            self.next_server.terminate()
            self.next_server.wait(WAIT)
            self.next_server = None

    def socks5(self, request, src=None):
        """A connection whose request was granted, with the reply; None when
        refused (counted by the caller)."""
        s = socket.socket()
        s.settimeout(WAIT)
        try:
            bind_any_port(s, src or source())
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"\x05\x01\x00" + request)
            if recv_exact(s, 2) != b"\x05\x00":
                raise OSError("no method")
            reply = read_socks5_reply(s)
            if not reply or reply[0] != 0:
                raise OSError("refused: %r" % (reply,))
            return s, reply
        except OSError:
            s.close()
            return None, None

    # The clients, each run in a loop by a thread of its own.

    def connect_client(self, kind, net, size):
        s, _ = self.socks5(ipv4_request(1, "127.0.0.1", self.echo.port), source(net))
        if not s:
            return self.tally.add(kind, "refused")
        with s:
            self.tally.add(kind, stream(s, payload(size)))

    def tcp_map_client(self):
        try:
            s = connect_from(source(), self.tcp_map)
        except OSError:
            return self.tally.add("tcpmap", "refused")
        with s:
            self.tally.add("tcpmap", stream(s, payload(32 * 1024)))

    def bind_client(self):
        src = source()  # the peer's, which closes first
        s, first = self.socks5(ipv4_request(2, src, 0))
        if not s:
            return self.tally.add("bind", "refused")
        with s:
            try:
                peer = connect_from(src, first[2])
            except OSError:
                return self.tally.add("bind", "cut")
            with peer:
                try:
                    second = read_socks5_reply(s)
                except OSError:
                    second = None
                if not second or second[0] != 0:
                    return self.tally.add("bind", "cut")
                data = random.randbytes(8 * 1024)
                _send_quietly(peer, data)
                try:
                    back = recv_exact(s, len(data))
                except OSError:
                    back = b""
                outcome = "corrupt" if back != data[:len(back)] else \
                    "ok" if back == data else "cut"
                self.tally.add("bind", outcome)

    def datagrams(self, kind, sock, send, unwrap=lambda d: d, count=20):
        for i in range(count):
            send(datagram(i))
            time.sleep(0.002)
        got, deadline = [], time.monotonic() + 1.0
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                got.append(unwrap(sock.recv(65536)))
            except (socket.timeout, ValueError, IndexError):
                break
            if len(got) == count:
                break
        if not all(whole(d) for d in got):
            return self.tally.add(kind, "corrupt", "a datagram came back changed")
        self.tally.add(kind, "ok" if got else "cut")

    def udp_client(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            src = source()
            bind_any_port(u, src)  # the association's datagrams come from its client
            s, reply = self.socks5(ipv4_request(3, src, u.getsockname()[1]), src)
            if not s:
                return self.tally.add("udp", "refused")
            with s:
                relay = ("127.0.0.1", reply[2])
                head = udp_header("127.0.0.1", self.udp_echo.port)
                self.datagrams("udp", u, lambda d: u.sendto(head + d, relay),
                               unwrap=lambda d: split_udp(d)[2][len(b"echo:"):])

    def udp_map_client(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            bind_any_port(u)
            self.datagrams("udpmap", u, lambda d: u.sendto(d, ("127.0.0.1", self.udp_map)),
                           unwrap=lambda d: d[len(b"echo:"):])

    def vanishing_client(self):
        """A client that goes mid-handshake without a word (TCP_REPAIR, as
        root) or with a reset: the daemon ends it by its time-out."""
        try:
            s = connect_from(source(), self.port)
            s.sendall(random.choice([b"", b"\x05", b"\x05\x01\x00",
                                     b"\x05\x01\x00" + ipv4_request(1, "127.0.0.1", 1)[:5]]))
            try:
                s.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 1)
                s.close()
            except OSError:
                abort(s)
            self.tally.add("vanish", "ok")
        except OSError:
            self.tally.add("vanish", "refused")
        time.sleep(0.2)

    # What changes around the clients.

    def reread(self, d):
        timeouts = [10, 11]
        n = 0
        while not self.stop.wait(REREAD_EVERY):
            n += 1
            d.write("tarvex.cfg", self.config(timeouts[n % 2]))
            d.signal(signal.SIGHUP)

    def next_server_turns(self):
        while not self.stop.wait(NEXT_SERVER_UP):
            self.stop_next_server()
            if self.stop.wait(NEXT_SERVER_DOWN):
                break
            self.start_next_server()

    def list_and_kill(self, d):
        while not self.stop.wait(KILL_EVERY):
            try:
                out = subprocess.run(ctl_command(d, self.cport) + ["list"], cwd=d.dir,
                                     capture_output=True, timeout=WAIT, env=ctl_env()).stdout
                ids = re.findall(rb"^ (\d+) : ", out, re.M)
                if ids:
                    subprocess.run(ctl_command(d, self.cport) + ["kill", random.choice(ids)],
                                   cwd=d.dir, capture_output=True, timeout=WAIT, env=ctl_env())
                    self.tally.add("control", "ok")
                else:
                    self.tally.add("control", "cut")
            except subprocess.TimeoutExpired:
                self.tally.add("control", "refused")

    def sample(self, d, started):
        while True:
            pid = d.proc.pid
            try:
                with open("/proc/%d/status" % pid) as f:
                    rss = int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))
                threads, fds = counts(pid)
            except (OSError, AttributeError):
                return
            self.samples.append((round(time.monotonic() - started), rss, fds, threads,
                                 self.tally.total("ok"), self.tally.total("cut"),
                                 self.tally.total("refused"), self.tally.total("corrupt"),
                                 "%.1f" % os.getloadavg()[0]))
            if self.stop.wait(SAMPLE_EVERY):
                return

    def loop(self, body):
        while not self.stop.is_set():
            try:
                body()
            except Exception as e:  # noqa: BLE001 - a client's own fault is reported
                self.tally.add("harness", "corrupt", repr(e))
            time.sleep(random.uniform(0, 0.05))

    # The run.

    def run(self):
        self.start_next_server()
        old_mask = os.umask(0o077)  # the key file is private
        try:
            d = Daemon(self.config(10), files={"tarvex.key": KEY, "pass.txt": PASSWORD + "\n"})
        finally:
            os.umask(old_mask)
        try:
            wait_control_listening(d, self.cport)
            idle = idle_counts(d, self.port)
            started = time.monotonic()
            clients = [lambda: self.connect_client("connect", 1, 64 * 1024)] * 3
            clients += [lambda: self.connect_client("chained", 2, 32 * 1024),
                        self.tcp_map_client, self.tcp_map_client, self.bind_client,
                        self.udp_client, self.udp_map_client, self.vanishing_client]
            threads = [threading.Thread(target=self.loop, args=(c,), daemon=True)
                       for c in clients]
            threads += [threading.Thread(target=f, args=a, daemon=True)
                        for f, a in ((self.reread, (d,)), (self.next_server_turns, ()),
                                     (self.list_and_kill, (d,)), (self.sample, (d, started)))]
            for t in threads:
                t.start()
            self.stop.wait(self.minutes * 60)
            self.stop.set()
            for t in threads:
                t.join(4 * WAIT)
            self.write_csv()
            alive = d.proc.poll() is None
            settled = alive and wait_until(lambda: counts(d.proc.pid) == idle, SETTLE,
                                           interval=0.5)
            failures = self.judge(alive, settled, idle, counts(d.proc.pid) if alive else None)
            if failures:
                print("daemon log ends:\n" + d.log()[-4000:], file=sys.stderr)
            return failures
        finally:
            d.stop()
            self.stop_next_server()
            self.echo.close()
            self.udp_echo.close()

    def write_csv(self):
        with open(self.csv_path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["seconds", "rss_kib", "fds", "threads", "ok", "cut", "refused",
                        "corrupt", "load1"])
            w.writerows(self.samples)

    def judge(self, alive, settled, idle, now):
        failures = []
        if not alive:
            failures.append("the daemon died")
        failures += ["corrupt: " + c for c in self.tally.corrupt[:20]]
        for kind in ("connect", "chained", "tcpmap", "bind", "udp", "udpmap", "control"):
            if self.tally.by_kind[kind]["ok"] == 0:
                failures.append("no %s client was ever served" % kind)
        if alive and not settled:
            failures.append("threads and descriptors %r did not come back to %r" % (now, idle))
        print("%-8s %8s %8s %8s %14s" % ("", "start", "end", "max", "slope/minute"))
        for column, name in ((1, "rss_kib"), (2, "fds"), (3, "threads")):
            values = [s[column] for s in self.samples]
            if not values:
                continue
            slope, growth = grows(self.samples, column)
            print("%-8s %8d %8d %8d %14.1f" % (name, values[0], values[-1], max(values),
                                               60 * slope))
            if growth:
                failures.append("%s grows without bound: %s" % (name, growth))
        for kind, c in sorted(self.tally.by_kind.items()):
            print("%-8s %s" % (kind, " ".join("%s %d" % kv for kv in sorted(c.items()))))
        return failures


# A measure grows without bound when the least-squares line through its
# samples of the second half of the run rises, over that half, by more than
# a quarter of its mean there and more than a floor (RSS 4 MiB, descriptors
# and threads 16): a level that the load moves up and down stays flat, one
# that creeps up with every client does not.
FLOORS = {1: 4096, 2: 16, 3: 16}


def grows(samples, column):
    """(slope per second over the second half, what is wrong or None)."""
    half = samples[len(samples) // 2:]
    if len(half) < 3:
        return 0.0, None
    xs = [s[0] for s in half]
    ys = [s[column] for s in half]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    rise = slope * (xs[-1] - xs[0])
    if rise > max(FLOORS[column], 0.25 * my):
        return slope, "%.1f per minute, %.0f over the second half (mean %.0f)" % (
            slope * 60, rise, my)
    return slope, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("minutes", type=float)
    parser.add_argument("--csv", default="soak.csv")
    args = parser.parse_args()
    failures = Soak(args.minutes, args.csv).run()
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    print("samples in %s; %s" % (args.csv, "FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
