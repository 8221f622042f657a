"""Helpers for the port mapper tests: a daemon whose mappers listen on free
ports, small destinations that name themselves, and the check that a
daemon's descriptors come back to where they were."""

import os
import re
import socket
import threading

from harness import bind_any_port, WAIT, connect, free_port, wait_until

HEAD = "[Global]\nbind 0\nlogfile tarvex.log\nuserlog user.log\nloglevel %d\n%s\n"


def head(loglevel=9, extra=""):
    """A Global section without a SOCKS listener; the mappers log their
    threads at level 9, which start_with_mappers waits for."""
    return HEAD % (loglevel, extra)


def start_with_mappers(test, make_config, kinds, mappers=None, attempts=3, **start_args):
    """(ports, daemon): a daemon started by test with make_config(ports)
    (and start_args), ports being one free port per entry of kinds ("tcp" or
    "udp"), once its mappers (one per port unless told) run. A port taken by
    a parallel test between asking and binding is replaced by another."""
    daemon = None
    mappers = len(kinds) if mappers is None else mappers
    for _ in range(attempts):
        ports = [free_port(socket.SOCK_STREAM if k == "tcp" else socket.SOCK_DGRAM)
                 for k in kinds]
        daemon = test.start(make_config(ports), **start_args)
        rx = re.compile(r"Mapper (tcp|udp) thread")

        def clash(log):
            # Only one of the asked-for ports counts: a test may leave a
            # mapper without bind on purpose.
            return any(int(p) in ports
                       for p in re.findall(r"Can't open mapped socket at [\d.]+:(\d+)", log))

        def settled():
            log = daemon.log()
            return daemon.proc.poll() is not None or clash(log) or len(rx.findall(log)) >= mappers

        wait_until(settled, WAIT)
        log = daemon.log()
        if daemon.proc.poll() is None and len(rx.findall(log)) >= mappers:
            return ports, daemon
        seen = "%s\n%s" % (log, daemon.stdout())
        if not clash(log):
            break
        daemon.stop()
    raise AssertionError("the mappers never ran:\n" + seen)


class NamedServer:
    """A TCP server that sends its name to every connection, then echoes
    until the peer closes."""

    def __init__(self, name):
        self.name = name.encode()
        self.sock = socket.socket()
        bind_any_port(self.sock, "127.0.0.1")
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                conn.settimeout(WAIT)
                conn.sendall(self.name)
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        # A thread blocked in accept keeps a closed socket listening.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class SilentHost:
    """A TCP port that drops every connection attempt without an answer, as
    a host behind a silent firewall does: a listener whose queue of one is
    kept full."""

    def __init__(self):
        self.sock = socket.socket()
        bind_any_port(self.sock, "127.0.0.1")
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.queued = connect(self.port)

    def close(self):
        self.queued.close()
        self.sock.close()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settles_back(test, daemon, fds, timeout=WAIT):
    """Asserts that the daemon's descriptors come back to fds: every client
    has closed what it opened."""
    pid = daemon.proc.pid
    ok = wait_until(lambda: fd_count(pid) <= fds, timeout)
    test.assertTrue(ok, "descriptors: %d, were %d\n%s" % (fd_count(pid), fds, daemon.log()[-3000:]))
