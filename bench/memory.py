#!/usr/bin/env python3
"""Where a daemon's memory is after a burst of mapper clients, and what of
it the allocator can give back. One tarvex runs a TcpMap and a UdpMap
section; a burst of clients goes through one of them; then the daemon's
resident memory is read at its peak, once its threads are back to their
idle count, and split by mapping (/proc/PID/smaps: the allocator's main
heap, the heaps of its other arenas, thread stacks, files, the rest).
With --gdb the allocator's own account (malloc_info: per arena the bytes
it holds from the system and the free bytes among them) is read through
gdb, and then malloc_trim(0) is called in the daemon and the memory read
again. What docs/benchmark.md says about memory was measured so.

    bench/memory.py --case udp --clients 30000 --conc 64 --gdb
    bench/memory.py --case tcp --secs 10 --conc 256
    bench/memory.py --case udp --env MALLOC_ARENA_MAX=1   # other allocator settings
"""

import argparse
import collections
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from run import Reserved  # noqa: E402
from servers import TarvexMap, _status_field  # noqa: E402

HEAP_MAX = 64 << 20  # the reserved size and alignment of an arena's heap


def regions(pid):
    """Resident KiB by kind of mapping, and the count of each kind."""
    maps = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                maps.append({"start": int(m.group(1), 16), "end": int(m.group(2), 16),
                             "perm": m.group(3), "name": m.group(4), "rss": 0})
            elif line.startswith("Rss:"):
                maps[-1]["rss"] = int(line.split()[1])
    kib, count = collections.Counter(), collections.Counter()
    for i, m in enumerate(maps):
        prev = maps[i - 1] if i else None
        if m["name"] == "[heap]":
            kind = "main arena"
        elif m["name"]:
            kind = "files" if m["name"].startswith("/") else m["name"]
        elif m["perm"].startswith("---"):
            continue  # guard pages and the unused rest of arena heaps
        elif m["start"] % HEAP_MAX == 0:
            kind = "other arenas"
        elif prev and prev["perm"].startswith("---") and prev["end"] == m["start"] \
                and prev["end"] - prev["start"] == 4096:
            kind = "thread stacks"  # a stack lies above its guard page
        else:
            kind = "other anonymous"
        kib[kind] += m["rss"]
        count[kind] += 1
    return kib, count


def gdb_call(pid, expression):
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call " + expression],
                   capture_output=True, timeout=60)


def arenas(pid, output):
    """(bytes from the system, free bytes) per arena, from malloc_info
    written to the daemon's stderr."""
    start = os.path.getsize(output)
    gdb_call(pid, "(int)malloc_info(0, *(void**)&stderr)")
    with open(output, errors="replace") as f:
        f.seek(start)
        text = f.read()
    out = []
    for body in re.findall(r'<heap nr="\d+">(.*?)</heap>', text, re.S):
        system = int(re.search(r'<system type="current" size="(\d+)"', body).group(1))
        free = sum(int(x) for x in re.findall(r'<total type="(?:fast|rest)" count="\d+" '
                                              r'size="(\d+)"', body))
        out.append((system, free))
    return out


def udp_burst(port, clients, conc, rate):
    """clients UDP mapper clients, each a new source that sends one datagram
    and waits for its answer; conc at once, rate a second at most (0: as
    fast as they go)."""
    left, lock, lost = [clients], threading.Lock(), [0]
    started = time.monotonic()

    def one():
        while True:
            with lock:
                if left[0] <= 0:
                    return
                left[0] -= 1
                due = started + (clients - left[0]) / rate if rate else 0
            time.sleep(max(0.0, due - time.monotonic()))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.%d.%d.%d" % (random.randint(1, 250), random.randint(0, 255),
                                          random.randint(1, 254)), 0))
                u.settimeout(2)
                u.sendto(os.urandom(200), ("127.0.0.1", port))
                try:
                    u.recv(65536)
                except OSError:
                    lost[0] += 1

    threads = [threading.Thread(target=one) for _ in range(conc)]
    for t in threads:
        t.start()
    return threads, lost


class UdpEcho:
    def __init__(self, host, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind((host, port))
        for _ in range(2):
            threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                d, a = self.sock.recvfrom(65536)
                self.sock.sendto(d, a)
            except OSError:
                return


class Mappers(TarvexMap):
    """The bench's mapper daemon with the clients' time-out of this run."""

    def __init__(self, binary, reserved, timeout):
        super().__init__(binary, reserved)
        self.timeout = timeout

    def config(self):
        return super().config().replace("timeout 600", "timeout %d" % self.timeout)


def rss(pid):
    return _status_field(pid, "VmRSS")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--binary", default="", help="the tarvex to run (the build's)")
    ap.add_argument("--case", default="udp", choices=("udp", "tcp"))
    ap.add_argument("--clients", type=int, default=30000)
    ap.add_argument("--conc", type=int, default=64, help="clients at once")
    ap.add_argument("--rate", type=float, default=0, help="udp: clients a second at most")
    ap.add_argument("--secs", type=float, default=5, help="tcp: the burst's length")
    ap.add_argument("--timeout", type=int, default=5, help="the mappers' client time-out")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the daemon")
    ap.add_argument("--gdb", action="store_true", help="malloc_info and malloc_trim(0)")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary or os.path.join(a.build, "tarvex"))
    for kv in a.env:
        name, _, value = kv.partition("=")
        os.environ[name] = value
    reserved = Reserved()
    server = Mappers(binary, reserved, a.timeout)
    echo = UdpEcho("127.0.0.2", reserved.udp) if a.case == "udp" else None
    if not server.start():
        sys.exit("tarvex did not start: %s" % server.error)
    pid = server.pid
    try:
        idle_threads = _status_field(pid, "Threads")
        print("idle: RSS %d KiB, %d threads" % (rss(pid), idle_threads))
        peak_rss, peak_threads, started = 0, 0, time.monotonic()
        if a.case == "udp":
            threads, lost = udp_burst(server.uport, a.clients, a.conc, a.rate)
            busy = lambda: any(t.is_alive() for t in threads)  # noqa: E731
        else:
            load = subprocess.Popen(
                [os.path.join(a.build, "bench", "bench-load"), "sessions", "--conc",
                 str(a.conc), "--secs", str(a.secs), "--warm", "0", "--forward",
                 "127.0.0.1:%d" % server.port, "--mux-port", str(reserved.mux)],
                stdout=subprocess.PIPE, text=True)
            busy = lambda: load.poll() is None  # noqa: E731
        while busy():
            time.sleep(0.5)
            peak_rss = max(peak_rss, rss(pid))
            peak_threads = max(peak_threads, _status_field(pid, "Threads"))
        if a.case == "tcp":
            done = re.search(r"done=(\d+) errors=(\d+)", load.stdout.read())
            a.clients, lost = (int(done.group(1)), [int(done.group(2))]) if done else (0, [0])
        burst = time.monotonic() - started
        deadline = time.monotonic() + a.timeout + 30
        while _status_field(pid, "Threads") > idle_threads and time.monotonic() < deadline:
            time.sleep(0.5)
        settled = time.monotonic() - started - burst
        print("burst: %d clients in %.1f s (%d unanswered), peak RSS %d KiB, %d threads"
              % (a.clients, burst, lost[0], peak_rss, peak_threads))
        print("%.1f s later, %d threads: RSS %d KiB" % (settled, _status_field(pid, "Threads"),
                                                        rss(pid)))
        kib, count = regions(pid)
        for kind, v in kib.most_common():
            print("  %-16s %8d KiB in %d mappings" % (kind, v, count[kind]))
        if a.gdb and shutil.which("gdb"):
            for i, (system, free) in enumerate(arenas(pid, os.path.join(server.dir,
                                                                        "output.txt"))):
                print("  arena %d: %8d KiB from the system, %8d KiB of it free"
                      % (i, system >> 10, free >> 10))
            gdb_call(pid, "(int)malloc_trim(0)")
            print("after malloc_trim(0): RSS %d KiB" % rss(pid))
    finally:
        server.stop()
        reserved.close()
        if echo:
            echo.sock.close()


if __name__ == "__main__":
    main()
