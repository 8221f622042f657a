"""The farm suite: K tarvex instances behind one HAProxy in TCP mode on
loopback (balance leastconn, a SOCKS5 health check, send-proxy-v2 to
instances whose proxyips names it), as docs/farm.md sets them up, against
one instance alone; one instance killed under load, to see HAProxy's check
take it out and no session go to it afterwards; and a rolling push and
re-read under load, which must fail no session and lose no user-log line."""

import base64
import contextlib
import hashlib
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time

from measure import Failed
from servers import Server, Tarvex, free_port

FARM_SIZES = (1, 2, 4, 8)       # instances behind the balancer
FARM_CONCURRENCY = (32, 256)    # short sessions in flight
FARM_STREAMS = (8, 64)          # parallel CONNECT streams
ALONE = "alone"                 # the column of one instance without a balancer
KILL_SIZE = 4                   # instances in the kill episode
KILL_CONCURRENCY = 32
CHECK_INTER_MS = 500            # the health check's interval in the bench (fall 2, rise 2)
PUSH_SIZE = 4                   # instances in the push episode
PUSH_CONCURRENCY = 32
PUSH_SECS = 8.0                 # its load; the push a quarter in, the re-read half-way
CONTROL_LOGIN, CONTROL_PASSWORD = "farm", "farm pass"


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
  default-server check inter {inter}ms fall 2 rise 2 send-proxy-v2{observe}
{servers}
"""

# Every instance runs the same file, which includes what is its own (the
# SOCKS and control ports) from instance.cfg, as docs/farm.md pushes it. The
# balancer's address is every client's here (the load generator runs on
# loopback too): one entry serves the checks and the clients.
FARM_INSTANCE_CONFIG = """\
[Global]
#include <instance.cfg>
loglevel 0
logfile tarvex.log
userlog user.log
pidfile tarvex.pid
proxyips 127.0.0.1
rereadfailure keep
controlips 127.0.0.1
controllogin {login}
controlpass {digest}
rsakey control.key

[User]
ip 127.0.0.0/8
auth 0
timeout 600
defrule allow
"""
# What the push adds: an entry no client of the load falls under, so that
# every running session's entry is unchanged.
PUSHED_ENTRY = "\n[User]\nip 10.9.9.0/24\nauth 0\ndefrule deny\n"
CONTROL_KEY = bytes(range(7, 39))

# Taken out at the first connection it refuses to live traffic too, not
# only by the check.
OBSERVE = " observe layer4 error-limit 1 on-error mark-down"


def instance_config():
    digest = base64.b64encode(hashlib.sha256(CONTROL_PASSWORD.encode()).digest()).decode()
    return FARM_INSTANCE_CONFIG.format(login=CONTROL_LOGIN, digest=digest)


class FarmInstance(Tarvex):
    """An instance of the farm: takes the balancer's header, has a user log
    and a control listener."""

    name = "tarvex-farm"

    def pick_ports(self):
        super().pick_ports()
        self.control_port = free_port()

    def write_files(self):
        def private(name, data):
            fd = os.open(os.path.join(self.dir, name), os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
        private("control.key", CONTROL_KEY)
        private("pass.txt", CONTROL_PASSWORD.encode() + b"\n")
        with open(os.path.join(self.dir, "instance.cfg"), "w") as f:
            f.write("bind 127.0.0.1:%d\ncontrolbind 127.0.0.1:%d\n"
                    % (self.port, self.control_port))
        with open(os.path.join(self.dir, "tarvex.cfg"), "w") as f:
            f.write(instance_config())

    def user_log(self):
        try:
            with open(os.path.join(self.dir, "user.log"), errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []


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
        self.instances = [FarmInstance(binary) for _ in range(k)]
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


@contextlib.contextmanager
def farm_under_load(runner, binary, k, conc, secs, warm, observe=False):
    """A farm of k instances, started, and the load generator's short
    sessions through it (conc in flight for warm + secs): (farm, load).
    Both are ended when the block is left."""
    farm = Farm(binary, k, observe)
    load = None
    try:
        if not farm.start():
            raise Failed(farm.error)
        load = subprocess.Popen(
            [runner.load, "sessions"] + farm.path_args("sess") +
            ["--conc", str(conc), "--secs", str(secs), "--warm", str(warm)] + runner.ports,
            stdout=subprocess.PIPE, text=True)
        yield farm, load
    finally:
        if load is not None and load.poll() is None:
            load.kill()
            load.communicate()
        farm.stop()


def load_outcome(load, timeout):
    """The load generator's result once it has ended (see load_result)."""
    try:
        out = load.communicate(timeout=timeout)[0]
    except subprocess.TimeoutExpired:
        raise Failed("load generator timed out")
    lines = out.strip().splitlines()
    return load_result(lines[-1] if lines else "fail reason=\"no output\"")


def kill_episode(runner, binary, observe):
    """Short sessions through KILL_SIZE instances; the first is killed
    (SIGKILL) a quarter into the load. Measured: how long HAProxy takes to
    mark it down (by the check alone, or also by the live connections it
    refuses: observe), the sessions it was given before and after that, and
    the sessions the clients saw fail."""
    secs = max(4.0, 8 * CHECK_INTER_MS / 1000)
    with farm_under_load(runner, binary, KILL_SIZE, KILL_CONCURRENCY, secs, 0.3,
                         observe) as (farm, load):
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
        result = load_outcome(load, 30)
        if down is None:
            raise Failed("haproxy never marked the killed instance down")
        at_end = counters(farm.balancer.server_stats(), victim)
        result.update(
            down_ms=(down - killed) * 1000,
            observe=observe,
            sent_before_down=at_down["stot"] - at_kill["stot"],
            redispatched=at_down["wredis"] - at_kill["wredis"],
            # Any attempt on it at all after it was marked down.
            sent_after_down=sum(at_end[k] - at_down[k] for k in at_end))
        return result


def ok_lines(farm):
    """The user-log lines of sessions an instance accepted, over the farm
    (the health checks' lines are err lines)."""
    return sum(1 for t in farm.instances for l in t.user_log() if l.split()[3:4] == ["ok"])


def rolling(ctl, *args):
    """A rolling tarvexctl command over the farm: exit status, seconds taken
    and what it said."""
    env = dict(os.environ, TARVEXCTL_CONF=os.devnull)
    env.pop("TARVEXCTL_PASSWORD", None)
    t = time.monotonic()
    p = subprocess.run(ctl + list(args), capture_output=True, text=True, timeout=120, env=env)
    return {"rc": p.returncode, "secs": time.monotonic() - t,
            "said": (p.stdout + p.stderr).strip().splitlines()}


def push_episode(runner, binary, tarvexctl):
    """Short sessions through PUSH_SIZE instances; a quarter into the load a
    rolling sendconfig of a file that adds an entry no client falls under,
    half-way a rolling reread. Measured: how long each took, whether both
    reached every instance, the sessions the clients saw fail (none may),
    and the user-log lines against the sessions done (none may be lost)."""
    with farm_under_load(runner, binary, PUSH_SIZE, PUSH_CONCURRENCY, PUSH_SECS,
                         0) as (farm, load):
        started = time.monotonic()
        first = farm.instances[0]
        book = os.path.join(first.dir, "farm.list")
        with open(book, "w") as f:
            f.write("".join("127.0.0.1:%d\n" % t.control_port for t in farm.instances))
        pushed = os.path.join(first.dir, "pushed.cfg")
        text = instance_config() + PUSHED_ENTRY
        with open(pushed, "w") as f:
            f.write(text)
        ctl = [tarvexctl, "-l", book, "-k", os.path.join(first.dir, "control.key"),
               "-u", CONTROL_LOGIN, "-p", os.path.join(first.dir, "pass.txt"), "-t", "10"]
        time.sleep(max(0.0, started + PUSH_SECS / 4 - time.monotonic()))
        push = rolling(ctl, "sendconfig", pushed)
        time.sleep(max(0.0, started + PUSH_SECS / 2 - time.monotonic()))
        reread = rolling(ctl, "reread")
        result = load_outcome(load, PUSH_SECS + 60)
        # Each line is written as its client ends, just after the load
        # generator has seen the session through.
        deadline = time.monotonic() + 10
        while ok_lines(farm) < (result["done"] or 0) and time.monotonic() < deadline:
            time.sleep(0.05)

        def in_force(t):
            with open(os.path.join(t.dir, "tarvex.cfg")) as f:
                return f.read() == text
        result.update(push=push, reread=reread, ok_lines=ok_lines(farm),
                      in_force=sum(1 for t in farm.instances if in_force(t)),
                      instances=PUSH_SIZE)
        return result


def measure_farm(a, runner, results, notes):
    binary = os.path.join(a.build, "tarvex")
    why = Farm(binary, 1).available()
    if why:
        raise SystemExit("farm suite: %s" % why)
    tarvexctl = os.path.join(a.build, "tools", "tarvexctl")
    kills, pushes = [], []
    for r in range(a.rounds):
        t = time.monotonic()
        one_round(r, runner, binary, results, notes)
        for observe in (False, True):
            try:
                kills.append(kill_episode(runner, binary, observe))
            except (Failed, OSError, KeyError) as e:
                kills.append("kill episode%s: %s" % (" (observe)" if observe else "", e))
        try:
            pushes.append(push_episode(runner, binary, tarvexctl))
        except (Failed, OSError, subprocess.SubprocessError) as e:
            pushes.append("push episode: %s" % e)
        print("round %d of %d done in %.0f s (load average %.1f)" % (
            r + 1, a.rounds, time.monotonic() - t, os.getloadavg()[0]), file=sys.stderr,
            flush=True)
    return kills, pushes
