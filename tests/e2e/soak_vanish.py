"""Clients that vanish without a FIN, one at each stage of the handshake and
in a relay: the daemon ends each when its time-out passes, writes its one
user log line, gives back every thread and descriptor, and serves the next
client.

The daemon and its clients sit in two network namespaces of their own,
joined by a veth pair; the clients vanish when their side's route is
dropped, so not a packet of theirs reaches the daemon again. Where network
namespaces cannot be made (no privileges, no iproute2), clients on loopback
vanish through TCP_REPAIR, which closes a socket without a word to its peer;
without either the test is skipped."""

import os
import shutil
import socket
import subprocess
import unittest

from harness import bind_any_port, WAIT, Daemon, recv_exact
from socks_login_common import digest, password_request
from socksutil import Server, echo, ipv4_request, socks4_request
from soak_support import (enter, idle_counts, in_thread, netns_launcher, run, wait_accounted,
                          wait_idle)

TCP_REPAIR = 19
TIMEOUT = 2  # seconds, the clients' User time-out

CONFIG = """[Global]
bind {address}:{port}
logfile tarvex.log
userlog user.log
loglevel 2
[Rules]
all allow both to {net} *
[Logins]
alice alice {digest}
[User]
ip {password_client}
auth 2
logins alice
rules all
defrule deny
timeout {timeout}
[User]
ip {net}
rules all
defrule deny
timeout {timeout}
"""


class Namespaces:
    """The daemon's namespace and the clients', a veth pair between them."""

    daemon_address, net = "10.77.0.1", "10.77.0.0/24"
    open_client, password_client = "10.77.0.2", "10.77.0.3"

    def __init__(self):
        tag = "tarvex-%d-%d" % (os.getpid(), id(self) % 10000)
        self.daemon_ns, self.client_ns = tag + "-d", tag + "-c"
        self.made = []
        steps = [
            ("netns", "add", self.daemon_ns), ("netns", "add", self.client_ns),
            ("-n", self.daemon_ns, "link", "add", "veth-d", "type", "veth",
             "peer", "name", "veth-c", "netns", self.client_ns),
            ("-n", self.daemon_ns, "addr", "add", self.daemon_address + "/24", "dev", "veth-d"),
            ("-n", self.client_ns, "addr", "add", self.open_client + "/24", "dev", "veth-c"),
            ("-n", self.client_ns, "addr", "add", self.password_client + "/24", "dev", "veth-c"),
        ]
        for ns in (self.daemon_ns, self.client_ns):
            steps.append(("-n", ns, "link", "set", "lo", "up"))
        steps += [("-n", self.daemon_ns, "link", "set", "veth-d", "up"),
                  ("-n", self.client_ns, "link", "set", "veth-c", "up")]
        for step in steps:
            r = run("ip", *step)
            if r.returncode != 0:
                self.close()
                raise OSError("ip %s: %s" % (" ".join(step), r.stdout.decode(errors="replace")))
            if step[:2] == ("netns", "add"):
                self.made.append(step[2])

    def daemon_launcher(self):
        return netns_launcher(self.daemon_ns)

    def in_daemon_side(self, fn):
        return in_thread(lambda: (enter(self.daemon_ns), fn())[1])

    def client(self, source, port):
        def make():
            enter(self.client_ns)
            s = socket.socket()
            s.settimeout(WAIT)
            bind_any_port(s, source)
            s.connect((self.daemon_address, port))
            return s
        return in_thread(make)

    def drop(self, socks_):
        """The clients' route goes; then their sockets close, and the FIN
        that each would send has no way out."""
        r = run("ip", "-n", self.client_ns, "route", "flush", "dev", "veth-c")
        assert r.returncode == 0, r.stdout
        for s in socks_:
            s.close()

    def restore(self):
        r = run("ip", "-n", self.client_ns, "route", "add", self.net, "dev", "veth-c")
        assert r.returncode == 0, r.stdout

    def close(self):
        for ns in self.made:
            run("ip", "netns", "del", ns)
        self.made = []


class Loopback:
    """The fallback: everything on loopback, sockets closed under TCP_REPAIR."""

    daemon_address, net = "127.0.0.1", "127.0.0.0/8"
    open_client, password_client = "127.0.0.2", "127.0.0.3"

    def __init__(self):
        s = socket.socket()
        try:
            s.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 1)
        finally:
            s.close()

    def daemon_launcher(self):
        return None

    def in_daemon_side(self, fn):
        return fn()

    def client(self, source, port):
        s = socket.socket()
        s.settimeout(WAIT)
        bind_any_port(s, source)
        s.connect((self.daemon_address, port))
        return s

    def drop(self, socks_):
        for s in socks_:
            s.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 1)
            s.close()

    def restore(self):
        pass

    def close(self):
        pass


def network():
    """Network namespaces if they can be made here, else the loopback
    fallback, else None."""
    if os.geteuid() == 0 and shutil.which("ip"):
        try:
            return Namespaces()
        except (OSError, subprocess.SubprocessError):
            pass
    try:
        return Loopback()
    except OSError:
        return None


class VanishingClients(unittest.TestCase):
    def test_clients_that_vanish_at_each_stage(self):
        net = network()
        if net is None:
            self.skipTest("neither network namespaces nor TCP_REPAIR are available here")
        self.addCleanup(net.close)
        target = net.in_daemon_side(lambda: Server(echo, host=net.daemon_address))
        self.addCleanup(target.close)

        def held_port():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            bind_any_port(s, net.daemon_address)
            return s
        hold = net.in_daemon_side(held_port)
        self.addCleanup(hold.close)
        port = hold.getsockname()[1]
        cfg = CONFIG.format(address=net.daemon_address, port=port, net=net.net,
                            password_client=net.password_client, digest=digest("secret"),
                            timeout=TIMEOUT)
        launcher = net.daemon_launcher()
        d = Daemon(cfg, binary=launcher[0], args=launcher[1:]) if launcher else Daemon(cfg)
        self.addCleanup(d.stop)
        idle = idle_counts(d, port)

        greet_open, greet_password = b"\x05\x01\x00", b"\x05\x01\x02"
        login = password_request("alice", "secret")
        connect = ipv4_request(1, net.daemon_address, target.port)
        # (source, what is sent, what comes back before the client vanishes)
        stages = [
            ("connected", net.open_client, b"", 0),
            ("first byte", net.open_client, greet_open[:1], 0),
            ("greeting", net.open_client, greet_open, 2),
            ("half a request", net.open_client, greet_open + connect[:5], 2),
            ("half a login", net.password_client, greet_password + login[:4], 2),
            ("logged in", net.password_client, greet_password + login, 4),
            ("SOCKS4 user id", net.open_client,
             socks4_request(1, net.daemon_address, target.port, b"someone")[:12], 0),
            ("relaying", net.open_client, greet_open + connect + b"ping", 2 + 10 + 4),
            ("UDP association", net.open_client,
             greet_open + ipv4_request(3, "0.0.0.0", 0), 2 + 10),
        ]
        clients = []
        for name, source, data, answer in stages:
            s = net.client(source, port)
            s.sendall(data)
            self.assertEqual(len(recv_exact(s, answer)), answer, name)
            clients.append(s)
        net.drop(clients)

        # Each ends by its time-out, however far it came: not one learnt of
        # its client's end in another way.
        accepted = wait_accounted(self, d, timeout=TIMEOUT + WAIT)
        self.assertEqual(accepted, len(stages), d.log())
        self.assertEqual(d.log().count("timeout waiting data for/from client\n"), len(stages),
                         d.log())
        wait_idle(self, d, idle)
        net.restore()
        s = net.client(net.open_client, port)
        s.sendall(greet_open + connect + b"back")
        self.assertEqual(recv_exact(s, 2 + 10 + 4)[-4:], b"back")
        s.close()


if __name__ == "__main__":
    unittest.main()
