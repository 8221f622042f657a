"""The farm suite: K tarvex instances behind one HAProxy in TCP mode on
loopback (balance leastconn, a SOCKS5 health check), as docs/farm.md sets
them up, against one instance alone; and one instance killed under load,
to see HAProxy's check take it out and no session go to it afterwards."""

import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time

from measure import Failed
from servers import Server, Tarvex

FARM_SIZES = (1, 2, 4, 8)       # instances behind the balancer
FARM_CONCURRENCY = (32, 256)    # short sessions in flight
FARM_STREAMS = (8, 64)          # parallel CONNECT streams
ALONE = "alone"                 # the column of one instance without a balancer
KILL_SIZE = 4                   # instances in the kill episode
KILL_CONCURRENCY = 32
CHECK_INTER_MS = 500            # the health check's interval in the bench (fall 2, rise 2)


def column(k):
    return "K=%d" % k


# docs/farm.md's balancer with shorter check intervals. The check is a SOCKS5
# greeting offering method 0, which an instance answers with 05 00; a
# connection that an instance refuses is tried again on another (retries,
# redispatch), which is safe because a SOCKS client waits for the server's
# answer before it sends more than its greeting.
HAPROXY_FARM_CONFIG = """\
global
  maxconn {maxconn}
  stats socket {sock} mode 600 level admin

defaults
  mode tcp
  timeout connect 2s
  timeout client 600s
  timeout server 600s
  timeout check 1s
  retries 2
  option redispatch 1

frontend socks
  bind 127.0.0.1:{port}
  default_backend tarvex

backend tarvex
  balance leastconn
  option tcp-check
  tcp-check send-binary 050100
  tcp-check expect binary 0500
  default-server check inter {inter}ms fall 2 rise 2{observe}
{servers}
"""

# Taken out at the first connection it refuses to live traffic too, not
# only by the check.
OBSERVE = " observe layer4 error-limit 1 on-error mark-down"


class Balancer(Server):
    """HAProxy in front of the given instance ports, with its stats socket."""

    name = "haproxy-farm"

    def __init__(self, ports, inter_ms, observe=False):
        super().__init__()
        self.backends, self.inter_ms, self.observe = ports, inter_ms, observe

    def sock(self):
        return os.path.join(self.dir, "admin.sock")

    def write_files(self):
        files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        maxconn = max(1000, min(40000, (files - 200) // 2))
        servers = "\n".join("  server t%d 127.0.0.1:%d" % (i + 1, p)
                            for i, p in enumerate(self.backends))
        with open(os.path.join(self.dir, "haproxy.cfg"), "w") as f:
            f.write(HAPROXY_FARM_CONFIG.format(maxconn=maxconn, sock=self.sock(), port=self.port,
                                               inter=self.inter_ms, servers=servers,
                                               observe=OBSERVE if self.observe else ""))

    def command(self):
        return ["haproxy", "-db", "-f", "haproxy.cfg"]

    def server_stats(self):
        """{server name: {field: text}} of the backend, from "show stat"."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(self.sock())
            s.sendall(b"show stat\n")
            text = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                text += part
        lines = text.decode(errors="replace").splitlines()
        if not lines or not lines[0].startswith("# "):
            raise Failed("haproxy stats: %s" % (lines[:1] or "no answer"))
        names = lines[0][2:].split(",")
        out = {}
        for line in lines[1:]:
            row = dict(zip(names, line.split(",")))
            if row.get("pxname") == "tarvex" and row.get("svname", "").startswith("t"):
                out[row["svname"]] = row
        return out

    def all_up(self):
        try:
            stats = self.server_stats()
        except (OSError, Failed):
            return False
        return len(stats) == len(self.backends) and all(
            s.get("status") == "UP" and s.get("check_status") == "L7OK" for s in stats.values())


class Farm:
    """K tarvex instances and the balancer in front of them: a server to the
    load generator, reached at the balancer's port."""

    suite = "farm"
    is_direct = False
    pid = None  # several processes: no CPU figure

    def __init__(self, binary, k, observe=False):
        self.name = self.column = column(k)
        self.instances = [Tarvex(binary) for _ in range(k)]
        self.balancer = None
        self.observe = observe
        self.error = None

    def available(self):
        return self.instances[0].available() or Balancer([], 0).available()

    def start(self, timeout=10.0):
        self.stop()
        for t in self.instances:
            if not t.start():
                self.error = "instance: %s" % t.error
                return False
        self.balancer = Balancer([t.port for t in self.instances], CHECK_INTER_MS, self.observe)
        if not self.balancer.start():
            self.error = "haproxy: %s" % self.balancer.error
            return False
        # Measured from the first passed check of every instance on.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.balancer.all_up():
            time.sleep(0.05)
        if not self.balancer.all_up():
            self.error = "the instances did not all pass haproxy's check"
            return False
        return True

    def alive(self):
        return (self.balancer is not None and self.balancer.alive() and
                all(t.alive() for t in self.instances))

    def path_args(self, kind):
        return self.balancer.path_args(kind)

    def stop(self):
        if self.balancer is not None:
            self.balancer.stop()
            self.balancer = None
        for t in self.instances:
            t.stop()


def farm_cases(runner):
    """(case, function of the server) for every measured case."""
    cases = [("sess%d" % c, lambda s, c=c: runner.sessions(s, c)) for c in FARM_CONCURRENCY]
    cases += [("%s%d" % (d, n), lambda s, d=d, n=n: runner.tput(s, d, n))
              for d in ("up", "down") for n in FARM_STREAMS]
    return cases


def one_round(r, runner, binary, results, notes):
    alone = Tarvex(binary)
    alone.column = ALONE
    servers = [alone] + [Farm(binary, k) for k in FARM_SIZES]
    order = servers[r % len(servers):] + servers[:r % len(servers)]
    for s in order:
        if not s.start():
            notes.append("%s: %s" % (s.column, s.error))
        for case, fn in farm_cases(runner):
            if not s.alive():
                results.add(case, s.column, "not running (%s)" % (s.error or "ended"))
                continue
            try:
                results.add(case, s.column, fn(s))
            except Failed as e:
                results.add(case, s.column, str(e))
        s.stop()


def load_result(line):
    """Rate, sessions done and failed from a sessions line, also a failed one."""
    m = re.search(r"(\d+) sessions failed", line)
    if line.startswith("fail"):
        return {"rate": None, "done": None, "failed": int(m.group(1)) if m else None,
                "why": line.partition("reason=")[2].strip('"')}
    values = dict(kv.split("=") for kv in line.split()[1:])
    return {"rate": float(values["rate"]), "done": int(values["done"]),
            "failed": int(values["errors"])}


def counters(stats, name):
    s = stats[name]
    return {k: int(s.get(k) or 0) for k in ("stot", "econ", "wretr", "wredis")}


def kill_episode(runner, binary, observe):
    """Short sessions through KILL_SIZE instances; the first is killed
    (SIGKILL) a quarter into the load. Measured: how long HAProxy takes to
    mark it down (by the check alone, or also by the live connections it
    refuses: observe), the sessions it was given before and after that, and
    the sessions the clients saw fail."""
    farm = Farm(binary, KILL_SIZE, observe)
    load = None
    try:
        if not farm.start():
            raise Failed(farm.error)
        secs = max(4.0, 8 * CHECK_INTER_MS / 1000)
        load = subprocess.Popen(
            [runner.load, "sessions"] + farm.path_args("sess") +
            ["--conc", str(KILL_CONCURRENCY), "--secs", str(secs), "--warm", "0.3"] +
            runner.ports, stdout=subprocess.PIPE, text=True)
        time.sleep(0.3 + secs / 4)
        victim = "t1"
        at_kill = counters(farm.balancer.server_stats(), victim)
        killed = time.monotonic()
        os.kill(farm.instances[0].proc.pid, signal.SIGKILL)
        down, at_down = None, None
        while load.poll() is None and time.monotonic() < killed + secs + 30:
            stats = farm.balancer.server_stats()
            if down is None and stats[victim]["status"].startswith("DOWN"):
                down, at_down = time.monotonic(), counters(stats, victim)
            time.sleep(0.01)
        try:
            out = load.communicate(timeout=30)[0]
        except subprocess.TimeoutExpired:
            raise Failed("load generator timed out")
        if down is None:
            raise Failed("haproxy never marked the killed instance down")
        at_end = counters(farm.balancer.server_stats(), victim)
        lines = out.strip().splitlines()
        result = load_result(lines[-1] if lines else "fail reason=\"no output\"")
        result.update(
            down_ms=(down - killed) * 1000,
            observe=observe,
            sent_before_down=at_down["stot"] - at_kill["stot"],
            redispatched=at_down["wredis"] - at_kill["wredis"],
            # Any attempt on it at all after it was marked down.
            sent_after_down=sum(at_end[k] - at_down[k] for k in at_end))
        return result
    finally:
        if load is not None and load.poll() is None:
            load.kill()
            load.communicate()
        farm.stop()


def measure_farm(a, runner, results, notes):
    binary = os.path.join(a.build, "tarvex")
    why = Farm(binary, 1).available()
    if why:
        raise SystemExit("farm suite: %s" % why)
    kills = []
    for r in range(a.rounds):
        t = time.monotonic()
        one_round(r, runner, binary, results, notes)
        for observe in (False, True):
            try:
                kills.append(kill_episode(runner, binary, observe))
            except (Failed, OSError, KeyError) as e:
                kills.append("kill episode%s: %s" % (" (observe)" if observe else "", e))
        print("round %d of %d done in %.0f s (load average %.1f)" % (
            r + 1, a.rounds, time.monotonic() - t, os.getloadavg()[0]), file=sys.stderr,
            flush=True)
    return kills
