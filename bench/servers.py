"""The relays under measurement: each starts on a free loopback port in its
own temporary folder, can say whether it still runs, and is stopped with all
the processes it forked. Memory, threads and CPU are read from /proc for the
whole process tree, so that forking servers count as a whole."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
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


class Server:
    """A relay process; subclasses give the command line and any files."""

    name = "?"
    is_direct = False

    def __init__(self):
        self.proc = None
        self.dir = None
        self.port = None
        self.error = None
        self.starts = 0

    def command(self):
        raise NotImplementedError

    def write_files(self):
        pass

    def available(self):
        """None when the server can be run, else why not."""
        return None

    def limits(self):
        """Runs in the child before the server starts: its resource limits."""

    def start(self, timeout=10.0):
        self.stop()
        self.error = self.available()
        if self.error:
            return False
        self.dir = tempfile.mkdtemp(prefix="tarvex-bench-%s-" % self.name)
        self.port = free_port()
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
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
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

    def proxy(self):
        return "direct" if self.is_direct else "127.0.0.1:%d" % self.port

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
    name = "direct"
    is_direct = True

    def start(self, timeout=0):
        return True


class Microsocks(Server):
    name = "microsocks"

    def available(self):
        return None if shutil.which("microsocks") else "microsocks not installed"

    def command(self):
        return ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]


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


README_LIMIT = 16384  # ulimit -n and ulimit -u, as the README gives them


class Tarvex(Server):
    name = "tarvex"

    def __init__(self, binary):
        super().__init__()
        self.binary = binary

    def available(self):
        return None if os.access(self.binary, os.X_OK) else "%s not built" % self.binary

    def limits(self):
        # The limits the README tells an administrator to set for 5000
        # clients, so that the 5000 held connections show they suffice.
        for kind in (resource.RLIMIT_NOFILE, resource.RLIMIT_NPROC):
            hard = resource.getrlimit(kind)[1]
            want = README_LIMIT if hard == resource.RLIM_INFINITY else min(README_LIMIT, hard)
            resource.setrlimit(kind, (want, want))

    def write_files(self):
        with open(os.path.join(self.dir, "tarvex.cfg"), "w") as f:
            f.write(TARVEX_CONFIG.format(port=self.port))

    def command(self):
        return [self.binary, "tarvex.cfg"]

    def output_tail(self):
        tail = super().output_tail()
        try:
            with open(os.path.join(self.dir, "tarvex.log"), errors="replace") as f:
                log = f.read().strip().splitlines()
            return tail + " | log: " + " | ".join(log[-3:])
        except OSError:
            return tail
