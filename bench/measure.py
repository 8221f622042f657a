"""One measurement of one server: runs bench-load with a bounded time and
turns its result line into numbers, or into the reason it failed."""

import os
import select
import shutil
import subprocess
import time

from servers import process_tree, tree_pss_kb, tree_threads


def tcp_socket_kb():
    """The kernel's memory of every TCP socket of the machine (the mem field
    of /proc/net/sockstat, in pages), which PSS leaves out."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    pages = int(fields[fields.index("mem") + 1])
                    return pages * (os.sysconf("SC_PAGE_SIZE") // 1024)
    except (OSError, ValueError):
        pass
    return 0


def slab_kb():
    """The kernel's slab memory of the machine (/proc/meminfo): the socket,
    file and epoll structures of every connection, which sockstat's count
    of buffer pages leaves out."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("Slab:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


class Failed(Exception):
    pass


# What `perf stat` counts in the counted cases, and the key of each figure.
COUNTED_KEYS = {"context-switches": "cs", "raw_syscalls:sys_enter": "sys", "task-clock": "cpu_ms"}
COUNTED_EVENTS = ",".join(COUNTED_KEYS)


def perf_stat_counts(text):
    """{event: count} from the output of `perf stat -x,` (value,unit,event,...)."""
    counts = {}
    for line in text.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[0].replace(".", "").isdigit():
            counts[f[2]] = float(f[0])
    return counts


def parse_result(line):
    """'ok k=v ...' into a dict of floats; 'fail reason="..."' raises Failed."""
    line = line.strip()
    if line.startswith("fail"):
        raise Failed(line.partition("reason=")[2].strip('"') or line)
    if not line.startswith("ok"):
        raise Failed("no result (%s)" % (line[:80] or "no output"))
    values = {}
    for item in line.split()[1:]:
        k, _, v = item.partition("=")
        values[k] = float(v)
    return values


class Runner:
    """Runs bench-load for one case of one server. Every run is told the
    reserved mux and UDP echo ports, which the forwarders lead to."""

    def __init__(self, load, cfg, reserved):
        self.load = load
        self.cfg = cfg
        self.ports = ["--mux-port", str(reserved.mux), "--udp-port", str(reserved.udp)]

    def run(self, args, limit):
        try:
            p = subprocess.run([self.load] + args + self.ports, capture_output=True, text=True,
                               timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failed("load generator timed out after %ds" % limit)
        lines = p.stdout.strip().splitlines()
        if not lines:
            raise Failed("no result: " + (p.stderr.strip()[-120:] or "exit %d" % p.returncode))
        return parse_result(lines[-1])

    def tput(self, server, direction, streams):
        c = self.cfg
        args = ["tput"] + server.path_args("tput") + [
            "--dir", direction, "--streams", str(streams), "--secs", str(c.secs),
            "--warm", str(c.warm)]
        if server.pid:
            args += ["--cpu-pid", str(server.pid)]
        r = self.run(args, int(c.secs + c.warm + 30))
        out = {"mbps": r["mbps"], "gib": r["bytes"] / 2**30}
        if server.pid:
            out.update(cpu=r["cpu"], cpu_per_gib=r["cpu_per_gib"])
        return out

    def sessions(self, server, conc, kind="sess"):
        c = self.cfg
        r = self.run(["sessions"] + server.path_args(kind) + [
            "--conc", str(conc), "--secs", str(c.secs), "--warm", str(c.warm)],
            int(c.secs + c.warm + 30))
        return {"rate": r["rate"], "p50": r["p50_ms"], "p99": r["p99_ms"], "p999": r["p999_ms"],
                "mean": r["mean_ms"]}

    def counted(self, server, mode):
        """Context switches, system calls and CPU time of the server per
        session (mode "sess") or per MB (mode "up" or "down" with streams),
        from `perf stat` on its process over the load generator's window; a
        run of its own, since perf slows a server that makes a thread per
        connection. mode: ("sess", in flight) or (direction, streams)."""
        if not shutil.which("perf"):
            raise Failed("perf not installed (scripts/deps --bench brings linux-perf)")
        c = self.cfg
        kind, n = mode
        args = (["sessions", "--conc", str(n)] if kind == "sess" else
                ["tput", "--dir", kind, "--streams", str(n)])
        gen = subprocess.Popen([self.load] + args + server.path_args(kind) + [
            "--secs", str(c.secs), "--warm", str(c.warm)] + self.ports,
            stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(c.warm)
            # Every process of the server: dante serves from children.
            pids = ",".join(str(p) for p in process_tree(server.pid))
            stat = subprocess.run(["perf", "stat", "-x,", "-e", COUNTED_EVENTS, "-p", pids,
                                   "--", "sleep", str(c.secs)],
                                  capture_output=True, text=True, timeout=c.secs + 30)
            out = gen.communicate(timeout=c.secs + c.warm + 30)[0].strip().splitlines()
        except subprocess.TimeoutExpired:
            gen.kill()
            gen.wait()
            raise Failed("load generator or perf timed out")
        r = parse_result(out[-1] if out else "")
        units = r["rate"] * c.secs if kind == "sess" else r["mbps"] * c.secs
        counts = {COUNTED_KEYS[event]: v / units if units else 0.0
                  for event, v in perf_stat_counts(stat.stderr).items() if event in COUNTED_KEYS}
        if len(counts) < len(COUNTED_KEYS) or not any(counts.values()):
            raise Failed("perf stat counted nothing: " + stat.stderr.strip()[-120:])
        return counts

    def udp(self, server):
        c = self.cfg
        r = self.run(["udp"] + server.path_args("udp") + [
            "--secs", str(c.secs), "--warm", str(min(c.warm, 0.3))], int(c.secs + 30))
        return {"rate": r["rate"]}

    def warm_up(self, server):
        """A few sessions, so that servers that make workers on demand have them."""
        self.run(["sessions"] + server.path_args("sess") + ["--conc", "4", "--secs", "0.2",
                                                             "--warm", "0"], 30)

    def hold(self, server, counts):
        """PSS, thread and kernel socket memory growth per held connection at
        each count; a count whose connections did not all open is reported as
        failed. The socket memory is the machine's, both ends of both hops
        (the load generator's sockets too), so other work on the machine
        blurs it."""
        self.warm_up(server)
        time.sleep(0.2)
        pss0, thr0 = tree_pss_kb(server.pid), tree_threads(server.pid)
        sock0, slab0 = tcp_socket_kb(), slab_kb()
        p = subprocess.Popen([self.load, "hold"] + server.path_args("hold") +
                             ["--counts", ",".join(map(str, counts))] + self.ports,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        out = {}
        try:
            for n in counts:
                ready, _, _ = select.select([p.stdout], [], [], 120)
                line = p.stdout.readline() if ready else ""
                if not line.startswith("held"):
                    out[n] = Failed("no connections held (%s)" % (line.strip() or "timed out"))
                    break
                info = dict(kv.split("=") for kv in line.split()[1:])
                if int(info["fail"]) > 0:
                    out[n] = Failed("%s of %d connections failed" % (info["fail"], n))
                    break
                time.sleep(server.settle)
                if not server.alive():
                    out[n] = Failed("server ended while holding connections")
                    break
                pss, thr = tree_pss_kb(server.pid), tree_threads(server.pid)
                out[n] = {"kb": (pss - pss0) / n, "threads": (thr - thr0) / n,
                          "sock_kb": (tcp_socket_kb() - sock0) / n,
                          "slab_kb": (slab_kb() - slab0) / n,
                          "open_secs": float(info["secs"])}
                p.stdin.write("\n")
                p.stdin.flush()
        finally:
            try:
                p.stdin.close()
            except OSError:
                pass
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return out
