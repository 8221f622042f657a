"""The relays under measurement: each starts on a free loopback port in its
own temporary folder, can say whether it still runs, and is stopped with all
the processes it forked. Memory, threads and CPU are read from /proc for the
whole process tree, so that forking servers count as a whole."""

import base64
import hashlib
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def host_port(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _children():
    """Map of parent pid to child pids, from /proc."""
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def process_tree(root):
    kids = _children()
    tree, todo = [], [root]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(kids.get(p, []))
    return tree


def _status_field(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss_kb(root):
    total = 0
    for pid in process_tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def tree_threads(root):
    return sum(_status_field(pid, "Threads") for pid in process_tree(root))


def udp_port_bound(port):
    """Whether a UDP socket is bound to the port, from /proc/net/udp."""
    want = ":%04X " % port
    try:
        with open("/proc/net/udp") as f:
            return any(want in line.split("->")[0][:40] for line in f)
    except OSError:
        return False


class Server:
    """A relay process; subclasses give the command line and any files.

    column: the table column its figures go in (an instance with a login
    shares the column of its server); suite: "socks" or "map" (the port
    forwarders); groups: the kinds of case it runs."""

    name = "?"
    column = None
    suite = "socks"
    groups = ("tput", "sess", "hold", "udp")
    is_direct = False
    listens = "tcp"  # what start() waits for on self.port
    host = "127.0.0.1"  # where it listens
    # Seconds a held step rests before it is measured: lazily started
    # workers settle, and parked relays have parked.
    settle = 0.3

    def __init__(self):
        self.proc = None
        self.dir = None
        self.port = None
        self.error = None
        self.starts = 0
        self.column = self.column or self.name

    def command(self):
        raise NotImplementedError

    def write_files(self):
        pass

    def available(self):
        """None when the server can be run, else why not."""
        return None

    def limits(self):
        """Runs in the child before the server starts: its resource limits."""

    def refused(self):
        """Why the running server will not serve (read from its output), or None."""
        return None

    def path_args(self, kind):
        """How the load generator reaches the destinations through this
        server in a case of the given group."""
        return ["--proxy", host_port(self.host, self.port)]

    def ready(self):
        if self.listens == "udp":
            return udp_port_bound(self.port)
        try:
            socket.create_connection((self.host, self.port), timeout=0.5).close()
            return True
        except OSError:
            return False

    def pick_ports(self):
        self.port = free_port(self.host)

    def start(self, timeout=10.0):
        self.stop()
        self.error = self.available()
        if self.error:
            return False
        self.dir = tempfile.mkdtemp(prefix="tarvex-bench-%s-" % self.name)
        self.pick_ports()
        self.write_files()
        out = open(os.path.join(self.dir, "output.txt"), "wb")
        self.proc = subprocess.Popen(self.command(), cwd=self.dir, stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     preexec_fn=self.limits)
        out.close()
        self.starts += 1
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            why = self.refused()
            if why:
                self.error = why
                self.stop(keep_error=True)
                return False
            if self.ready():
                return True
            time.sleep(0.05)
        self.error = "did not start: " + self.output_tail()
        self.stop(keep_error=True)
        return False

    def output_tail(self):
        try:
            with open(os.path.join(self.dir, "output.txt"), errors="replace") as f:
                text = f.read().strip().splitlines()
            return " | ".join(text[-3:]) or "no output"
        except OSError:
            return "no output"

    def alive(self):
        return self.is_direct or (self.proc is not None and self.proc.poll() is None)

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def stop(self, keep_error=False):
        if self.proc is not None:
            tree = process_tree(self.proc.pid) if self.proc.poll() is None else []
            for pid in tree:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                pass
            for pid in tree:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                pass
            self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        if not keep_error:
            self.error = None


class Direct(Server):
    """No relay: the load generator straight to the destinations, the limit
    of the machine. Its figures are the "direct" column of both tables."""

    name = "direct"
    is_direct = True
    groups = ("tput", "sess", "udp")

    def start(self, timeout=0):
        return True

    def path_args(self, kind):
        return []


class SpliceRelay(Server):
    """bench/splice.cc: a thread per direction of every connection, each
    moving its bytes with blocking splice(2) calls and nothing else. Not a
    server to pick but a reference: what any relay through two loopback hops
    can move with this load generator (the "splice" column)."""

    name = "splice"
    groups = ("tput",)

    def __init__(self, binary):
        super().__init__()
        self.binary = binary

    def available(self):
        return None if os.access(self.binary, os.X_OK) else "%s not built" % self.binary

    def command(self):
        return [self.binary, "--listen", "127.0.0.1:%d" % self.port]


LOGIN = ("bench", "Bench-pass-1")  # the user name and password of the login instances


class OnIpv6:
    """Before a server class: the same server on ::1, and the load
    generator's destinations on ::1 too; the IPv6 cases only."""

    groups = ("v6",)
    host = "::1"

    def path_args(self, kind):
        return super().path_args(kind) + ["--family", "6"]


class Direct6(OnIpv6, Direct):
    name = "direct-v6"
    column = "direct"


class Microsocks(Server):
    name = "microsocks"

    def available(self):
        return None if shutil.which("microsocks") else "microsocks not installed"

    def command(self):
        return ["microsocks", "-i", self.host, "-p", str(self.port)]


class Microsocks6(OnIpv6, Microsocks):
    name = "microsocks-v6"
    column = "microsocks"


class MicrosocksLogin(Microsocks):
    name = "microsocks-login"
    column = "microsocks"
    groups = ("login",)

    def command(self):
        return super().command() + ["-u", LOGIN[0], "-P", LOGIN[1]]

    def path_args(self, kind):
        return super().path_args(kind) + ["--login", "%s:%s" % LOGIN]


# No user or privilege settings: the same file serves when run as root and
# when run unprivileged (danted then keeps the user it was started as).
DANTE_CONFIG = """\
logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}}
socks pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect udpassociate udpreply
  log: error
}}
"""


class Dante(Server):
    name = "dante"

    def available(self):
        return None if shutil.which("danted") else "dante-server not installed"

    def write_files(self):
        with open(os.path.join(self.dir, "danted.conf"), "w") as f:
            f.write(DANTE_CONFIG.format(port=self.port))

    def command(self):
        return ["danted", "-f", "danted.conf", "-p", os.path.join(self.dir, "danted.pid")]


class GoSocks(Server):
    """armon/go-socks5 from Debian, built by CMake as bench/go-socks5."""

    name = "go"

    def __init__(self, binary):
        super().__init__()
        self.binary = binary

    def available(self):
        if os.access(self.binary, os.X_OK):
            return None
        return "%s not built (needs golang-go and golang-github-armon-go-socks5-dev)" % self.binary

    def command(self):
        return [self.binary, "-listen", host_port(self.host, self.port)]


class GoSocks6(OnIpv6, GoSocks):
    name = "go-v6"
    column = "go"


class GoSocksLogin(GoSocks):
    name = "go-login"
    column = "go"
    groups = ("login",)

    def command(self):
        return super().command() + ["-login", "%s:%s" % LOGIN]

    def path_args(self, kind):
        return super().path_args(kind) + ["--login", "%s:%s" % LOGIN]


# Loopback clients need no authentication and may go anywhere; no user log,
# and the main log only takes errors, so that logging costs as little as it can.
# The long time-out keeps held idle connections open while they are measured.
TARVEX_CONFIG = """\
[Global]
bind 127.0.0.1:{port}
loglevel 0
logfile tarvex.log
pidfile tarvex.pid

[User]
ip 127.0.0.0/8
auth 0
timeout 600
defrule allow
"""

# The same with user name and password (method 2) for every client.
TARVEX_LOGIN_CONFIG = """\
[Global]
bind 127.0.0.1:{port}
loglevel 0
logfile tarvex.log
pidfile tarvex.pid

[Logins]
bench {user} {digest}

[User]
ip 127.0.0.0/8
auth 2
logins bench
timeout 600
defrule allow
"""

# Only the mappers: the SOCKS listener is off (port 0). The TCP mapper leads
# to the load generator's mux port, the UDP mapper to its UDP echo.
TARVEX_MAP_CONFIG = """\
[Global]
bind 0
loglevel 0
logfile tarvex.log
pidfile tarvex.pid

[TcpMap:bench]
bind 127.0.0.1:{port}
ip 127.0.0.0/8
timeout 600
dest ips 127.0.0.1:{mux}

[UdpMap:bench]
bind 127.0.0.1:{uport}
ip 127.0.0.0/8
timeout 600
dest ips 127.0.0.2:{udp}
"""

# ulimit -n and ulimit -u as the README gives them for 10000 clients.
README_LIMIT = 32768


class Tarvex(Server):
    name = "tarvex"

    def __init__(self, binary):
        super().__init__()
        self.binary = binary

    def available(self):
        return None if os.access(self.binary, os.X_OK) else "%s not built" % self.binary

    def limits(self):
        # The limits the README tells an administrator to set for 10000
        # clients, so that the largest held step shows they suffice.
        for kind in (resource.RLIMIT_NOFILE, resource.RLIMIT_NPROC):
            hard = resource.getrlimit(kind)[1]
            want = README_LIMIT if hard == resource.RLIM_INFINITY else min(README_LIMIT, hard)
            resource.setrlimit(kind, (want, want))

    def config(self):
        return TARVEX_CONFIG.format(port=self.port)

    def write_files(self):
        with open(os.path.join(self.dir, "tarvex.cfg"), "w") as f:
            f.write(self.config())

    def command(self):
        return [self.binary, "tarvex.cfg"]

    def log_lines(self):
        try:
            with open(os.path.join(self.dir, "tarvex.log"), errors="replace") as f:
                return f.read().strip().splitlines()
        except OSError:
            return []

    def output_tail(self):
        tail = super().output_tail()
        log = self.log_lines()
        return tail + " | log: " + " | ".join(log[-3:]) if log else tail


# parkidle of the parked columns, and the rest that lets every held relay park.
PARK_IDLE = 1
PARK_SETTLE = PARK_IDLE + 1.5


def park_config(text):
    """The configuration with parkidle in its Global section."""
    return text.replace("[Global]\n", "[Global]\nparkidle %d\n" % PARK_IDLE, 1)


def raise_files_to_hard():
    """Beyond the README's limits, as far as the hard limit goes: a held step
    beyond 10000 parked relays needs more than 32768 descriptors, outside the
    packaged unit's LimitNOFILE too."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Parking:
    """With parkidle, before a tarvex class: idle relays give their threads
    back. Only the held case, measured once every relay has parked."""

    groups = ("hold",)
    settle = PARK_SETTLE

    def limits(self):
        super().limits()
        raise_files_to_hard()

    def config(self):
        return park_config(super().config())


class TarvexPark(Parking, Tarvex):
    name = "tarvex-park"


class Tarvex6(OnIpv6, Tarvex):
    name = "tarvex-v6"
    column = "tarvex"

    def config(self):
        # ipv6 on before the lines that use IPv6.
        return super().config().replace("[Global]\n", "[Global]\nipv6 on\n", 1).replace(
            "bind 127.0.0.1:", "bind [::1]:").replace("ip 127.0.0.0/8", "ip ::1 127.0.0.0/8")


class TarvexLogin(Tarvex):
    name = "tarvex-login"
    column = "tarvex"
    groups = ("login",)

    def config(self):
        digest = base64.b64encode(hashlib.sha256(LOGIN[1].encode()).digest()).decode()
        return TARVEX_LOGIN_CONFIG.format(port=self.port, user=LOGIN[0], digest=digest)

    def path_args(self, kind):
        return super().path_args(kind) + ["--login", "%s:%s" % LOGIN]


class TarvexCopy(Tarvex):
    """A pass-through handler module (example.so, ordinal 9) sees every
    chunk, so nothing is spliced: every chunk is copied through the buffer."""

    name = "tarvex-copy"
    column = "tarvex"
    groups = ("copy",)

    def __init__(self, binary, module):
        super().__init__(binary)
        self.module = module

    def available(self):
        if not os.access(self.module, os.R_OK):
            return "%s not built" % self.module
        return super().available()

    def config(self):
        return super().config() + "handler %s 9\n" % self.module


class TarvexLog10(Tarvex):
    """The main log at level 10: two lines for every chunk relayed."""

    name = "tarvex-log10"
    column = "tarvex"
    groups = ("log10",)

    def config(self):
        return super().config().replace("loglevel 0\n", "loglevel 10\n")


# The port forwarders: each leads its TCP port to the load generator's mux
# port (and its UDP port, where it has one, to the UDP echo), which the
# driver keeps reserved for the whole run (Reserved in run.py).


class Forwarder(Server):
    suite = "map"
    groups = ("tput", "sess", "hold")

    def __init__(self, reserved):
        super().__init__()
        self.mux, self.udp = reserved.mux, reserved.udp
        self.uport = None

    def path_args(self, kind):
        return ["--forward", "127.0.0.1:%d" % (self.uport if kind == "udp" else self.port)]

    def pick_ports(self):
        self.port = free_port(self.host)
        self.uport = free_udp_port()

    def ready(self):
        # A forwarder of both kinds is ready when both its ports are.
        if "udp" in self.groups and self.listens == "tcp" and not udp_port_bound(self.uport):
            return False
        return super().ready()


class SocatTcp(Forwarder):
    name = "socat"

    def available(self):
        return None if shutil.which("socat") else "socat not installed"

    # A child per connection (fork), as socat forwards to many clients; the
    # listen queue of 128 that tarvex has too (socat's own is 5).
    def command(self):
        return ["socat", "TCP4-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr,backlog=128" % self.port,
                "TCP4:127.0.0.1:%d" % self.mux]


class SocatUdp(SocatTcp):
    name = "socat-udp"
    column = "socat"
    groups = ("udp",)
    listens = "udp"

    def pick_ports(self):
        self.port = self.uport = free_udp_port()

    def command(self):
        return ["socat", "UDP4-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % self.uport,
                "UDP4:127.0.0.2:%d" % self.udp]


class Rinetd(Forwarder):
    """TCP only: Debian 12's rinetd 0.73 forwards each UDP datagram one late
    (the first as an empty one), so its UDP figure would mean nothing."""

    name = "rinetd"

    def available(self):
        return None if shutil.which("rinetd") else "rinetd not installed"

    def write_files(self):
        with open(os.path.join(self.dir, "rinetd.conf"), "w") as f:
            f.write("127.0.0.1 %d 127.0.0.1 %d\n" % (self.port, self.mux))

    def command(self):
        return ["rinetd", "-f", "-c", "rinetd.conf"]


# haproxy refuses to start when maxconn needs more descriptors than it may
# have (two per forwarded connection and some of its own).
HAPROXY_CONFIG = """\
global
  maxconn {maxconn}

defaults
  mode tcp
  timeout connect 5s
  timeout client 600s
  timeout server 600s

frontend bench
  bind 127.0.0.1:{port}
  default_backend mux

backend mux
  server mux 127.0.0.1:{mux}
"""


class Haproxy(Forwarder):
    name = "haproxy"

    def available(self):
        return None if shutil.which("haproxy") else "haproxy not installed"

    def write_files(self):
        with open(os.path.join(self.dir, "haproxy.cfg"), "w") as f:
            files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
            maxconn = max(1000, min(40000, (files - 200) // 2))
            f.write(HAPROXY_CONFIG.format(port=self.port, mux=self.mux, maxconn=maxconn))

    def command(self):
        return ["haproxy", "-db", "-f", "haproxy.cfg"]


class TarvexMap(Tarvex, Forwarder):
    """tarvex with one TcpMap and one UdpMap section and no SOCKS listener."""

    name = "tarvex-map"
    column = "tarvex"
    suite = "map"
    groups = ("tput", "sess", "hold", "udp")

    def __init__(self, binary, reserved):
        Forwarder.__init__(self, reserved)
        self.binary = binary

    def config(self):
        return TARVEX_MAP_CONFIG.format(port=self.port, uport=self.uport, mux=self.mux,
                                        udp=self.udp)

    def refused(self):
        for line in self.log_lines() + self.output_tail().split(" | "):
            if "not available" in line or "Error" in line:
                return "mappers do not run: " + line.strip()
        return None


class TarvexMapPark(Parking, TarvexMap):
    name = "tarvex-map-park"
    column = "tarvex-park"
