"""Helpers for the chaining tests: a tarvex configuration with a next server,
a raw SOCKS client, scripted fake next servers, small local servers and real
outside next servers (danted, tinyproxy, microsocks)."""

import base64
import errno
import hashlib
import http.server
import os
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import tempfile
import threading

from harness import (WAIT, bind_any_port, connect, free_port, loopback_server, port_shortages,
                     ran_out_of_ports, recv_exact, run_curl, skip_for_ports, stop_watching,
                     wait_consumed, wait_until, watch_for_shortages)


def chained_config(port, kind, next_port, methods="0", login=None, password=None,
                   through_rule=False):
    """tarvex on 127.0.0.1:port sending every request through one next server:
    by the user's nextsocks, or by a rule's through (every other request is
    refused then)."""
    creds = " ".join(x for x in (login, password) if x is not None)
    protocols = "both" if kind == "socks5" else "tcp"
    user = ("[Rules]\nvia allow %s to * * through next\n\n[User]\nip *\nrules via\n"
            "defrule deny\n" % protocols if through_rule
            else "[User]\nip *\ndefrule allow\nnextsocks next\n")
    return ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 10\ntimeout 5\n\n"
            "[Socks]\nnext %s 127.0.0.1:%d %s %s\n\n%s"
            % (port, kind, next_port, methods, creds, user))


def direct_config(port, login=None, password=None):
    """tarvex on 127.0.0.1:port carrying out every request itself; with a
    login, clients must give it with RFC 1929."""
    head = "[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 10\ntimeout 5\n\n" % port
    if login is None:
        return head + "[User]\nip *\ndefrule allow\n"
    digest = base64.b64encode(hashlib.sha256(password.encode()).digest()).decode()
    return head + ("[Logins]\nchain %s %s\n\n[User]\nip *\nauth 2\nlogins chain\ndefrule allow\n"
                   % (login, digest))


def socks5_request(port, command, host="127.0.0.1", dport=9):
    """Opens a SOCKS5 connection to tarvex and sends one request (no
    authentication). Returns the socket; the reply is left to the caller."""
    s = connect(port)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(struct.pack("!BBBB4sH", 5, command, 0, 1, socket.inet_aton(host), dport))
    return s


def socks5_reply(sock):
    """(code, address, port) of a 10-byte SOCKS5 reply, or None when closed."""
    data = recv_exact(sock, 10)
    if len(data) < 10:
        return None
    _, code, _, _, addr, port = struct.unpack("!BBBB4sH", data)
    return code, socket.inet_ntoa(addr), port


def socks4_connect(port, host, dport, user=b""):
    """A SOCKS4 CONNECT through tarvex; returns (socket, reply code)."""
    s = connect(port)
    s.sendall(struct.pack("!BBH4s", 4, 1, dport, socket.inet_aton(host)) + user + b"\0")
    reply = recv_exact(s, 8)
    return s, (reply[1] if len(reply) == 8 else None)


# An answer of a FakeNextServer step that resets the connection instead.
RESET = "reset"


class FakeNextServer:
    """A next server on loopback that plays a script to each connection: a
    list of (wanted, apart, answer) steps, where wanted is a byte count or a
    bytes terminator to wait for, and a true apart holds the answer back until
    the daemon has read everything answered before, so that it arrives in a
    receive of its own; an answer RESET resets the connection. After the
    script it echoes (echo=True) or closes. Records what each connection
    sent."""

    def __init__(self, steps, echo=False):
        self.steps = steps
        self.echo = echo
        self.received = []
        self.accepted = 0
        self.listener = socket.socket()
        bind_any_port(self.listener)
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            self.accepted += 1
            threading.Thread(target=self._play, args=(conn,), daemon=True).start()

    def _play(self, conn):
        conn.settimeout(WAIT)
        got = b""
        self.received.append(b"")
        index = len(self.received) - 1
        try:
            consumed = 0
            for wanted, apart, answer in self.steps:
                while True:
                    if isinstance(wanted, int) and len(got) >= consumed + wanted:
                        consumed += wanted
                        break
                    if isinstance(wanted, bytes) and wanted in got[consumed:]:
                        consumed = got.index(wanted, consumed) + len(wanted)
                        break
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    got += chunk
                    self.received[index] = got
                if apart:
                    wait_consumed(conn)
                if answer is RESET:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if answer:
                    conn.sendall(answer)
            if self.echo:
                rest = got[consumed:]
                if rest:
                    conn.sendall(rest)
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    conn.sendall(chunk)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(WAIT)
        self.listener.close()


BODY = b"hello through the chain\n"


class _Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class HttpServer:
    """A local HTTP server answering every GET with BODY."""

    def __init__(self):
        self.server = loopback_server(_Quiet, socketserver.ThreadingTCPServer)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UdpEcho:
    """A UDP server on loopback that sends every datagram back, prefixed."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bind_any_port(self.sock, host)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                data, peer = self.sock.recvfrom(65535)
            except OSError:
                continue
            self.sock.sendto(b"echo:" + data, peer)

    def close(self):
        self._stop = True
        self._thread.join(WAIT)
        self.sock.close()


def free_ports(n):
    """n distinct free TCP ports on 127.0.0.1."""
    ports = set()
    while len(ports) < n:
        ports.add(free_port())
    return sorted(ports)


def listens_in(pid, port):
    """True when process pid itself holds the socket listening on
    127.0.0.1:port (not another test's server that took the port first)."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[1] == "0100007F:%04X" % port:
                inodes.add("socket:[%s]" % fields[9])
    fd_dir = "/proc/%d/fd" % pid
    try:
        return any(os.readlink(os.path.join(fd_dir, fd)) in inodes for fd in os.listdir(fd_dir))
    except OSError:
        return False


def start_tarvex(test, make_config, attempts=3):
    """(port, daemon) of a tarvex started by test with make_config(port),
    listening on a port of its own: a port taken by a parallel test between
    asking and binding is replaced by another."""
    for _ in range(attempts):
        port = free_port()
        daemon = test.start(make_config(port))

        def settled():
            if daemon.proc.poll() is not None or "Address already in use" in daemon.log():
                return True
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            except OSError as e:
                # Without a free source port only the listening socket tells.
                if e.errno != errno.EADDRNOTAVAIL:
                    return False
            return listens_in(daemon.proc.pid, port)

        if wait_until(settled, WAIT) and listens_in(daemon.proc.pid, port):
            return port, daemon
        daemon.stop()
    raise AssertionError("tarvex never listened on a port of its own:\n%s" % daemon.log())


class Peer:
    """A real outside server started on a free loopback port, in its own
    folder and process group; stop() ends it and everything it forked.
    Subclasses give command(), which writes any configuration for self.port."""

    binary = None
    attempts = 3

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarvex-peer-")
        self.proc = None
        self._out = open(self.path("stdout.txt"), "wb")
        # A port free when asked may be taken by a parallel test before the
        # server binds it; the server then ends, and another port is tried.
        for _ in range(self.attempts):
            self.port = free_port()
            self.proc = subprocess.Popen(self.command(), cwd=self.dir, stdout=self._out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
            if wait_until(self._listening, WAIT) and self.proc.poll() is None:
                self._noted = 0
                watch_for_shortages(self)
                return
            self._end()
        output = self.output()
        self.stop()
        raise AssertionError("%s never listened:\n%s" % (self.binary, output))

    @classmethod
    def missing(cls):
        return shutil.which(cls.binary) is None

    def command(self):
        raise NotImplementedError

    def path(self, name):
        return os.path.join(self.dir, name)

    def _listening(self):
        """True once the port listens in this very process (or it ended)."""
        if self.proc.poll() is not None:
            return True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
        except OSError as e:
            # Without a free source port only the listening socket tells.
            if e.errno != errno.EADDRNOTAVAIL:
                return False
        return listens_in(self.proc.pid, self.port)

    def read(self, name):
        try:
            with open(self.path(name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def output(self):
        self._out.flush()
        return self.read("stdout.txt")

    def log(self):
        return self.output()

    def note_shortages(self):
        """Notes in port_shortages whether the output shows, since the last
        call, a connect of the server's that found no free port."""
        out = self.output()
        if ran_out_of_ports(out[self._noted:]):
            port_shortages.append("%s's own connects" % self.binary)
        self._noted = len(out)

    def wait_log(self, text):
        if not wait_until(lambda: text in self.log(), WAIT):
            raise AssertionError("%s log never showed %r:\n%s" % (self.binary, text, self.log()))

    def _end(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(WAIT)
        except ProcessLookupError:
            pass

    def stop(self):
        stop_watching(self)
        self._end()
        if not self._out.closed:
            self._out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Danted(Peer):
    """dante-server answering SOCKS4 and SOCKS5 on loopback; method "none" or
    "username" (checked against the system's accounts)."""

    binary = "danted"

    def __init__(self, method="none"):
        self.method = method
        super().__init__()

    def command(self):
        with open(self.path("danted.conf"), "w") as f:
            f.write(DANTED_CONFIG % {"log": self.path("danted.log"), "port": self.port,
                                     "method": self.method,
                                     # Run as root it must be told whom to become.
                                     "users": DANTED_USERS if os.geteuid() == 0 else ""})
        return [shutil.which(self.binary), "-f", self.path("danted.conf"),
                "-p", self.path("danted.pid"), "-N", "1"]

    def log(self):
        return self.read("danted.log")


DANTED_USERS = "user.privileged: root\nuser.unprivileged: nobody\n"
DANTED_CONFIG = """logoutput: %(log)s
internal: 127.0.0.1 port = %(port)d
external: 127.0.0.1
clientmethod: none
socksmethod: %(method)s
%(users)sclient pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: connect disconnect error
}
socks pass {
  from: 0.0.0.0/0 to: 0.0.0.0/0
  command: bind connect udpassociate bindreply udpreply
  log: connect disconnect error
}
"""


class Tinyproxy(Peer):
    """tinyproxy granting CONNECT tunnels, with Basic authorization when given
    a user name and password."""

    binary = "tinyproxy"

    def __init__(self, user=None, password=None):
        self.user, self.password = user, password
        super().__init__()

    def command(self):
        lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Timeout 30",
                 'LogFile "%s"' % self.path("tinyproxy.log"), "LogLevel Connect",
                 "MaxClients 20", "Allow 127.0.0.1", "DisableViaHeader Yes"]
        if self.user is not None:
            lines.append("BasicAuth %s %s" % (self.user, self.password))
        with open(self.path("tinyproxy.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return [shutil.which(self.binary), "-d", "-c", self.path("tinyproxy.conf")]

    def log(self):
        return self.read("tinyproxy.log")


class Microsocks(Peer):
    """microsocks: a SOCKS5 server with an optional user name and password."""

    binary = "microsocks"

    def __init__(self, user=None, password=None):
        self.user, self.password = user, password
        super().__init__()

    def command(self):
        cmd = [shutil.which(self.binary), "-i", "127.0.0.1", "-p", str(self.port)]
        if self.user is not None:
            cmd += ["-u", self.user, "-P", self.password]
        return cmd


def bind_exchange(test, port, socks5, logs=lambda: "", host="127.0.0.1"):
    """A BIND through the daemon on port for a peer at 127.0.0.1 (the request
    naming host, SOCKS5 only): the first reply names where to connect; the
    peer connects, the second reply names it, and data flows both ways."""
    if socks5:
        s = socks5_request(port, 2, host, 0)
    else:
        s = connect(port)
        s.sendall(struct.pack("!BBH4s", 4, 2, 0, socket.inet_aton("127.0.0.1")) + b"\0")
    test.addCleanup(s.close)

    def reply():
        if socks5:
            return socks5_reply(s)
        r = recv_exact(s, 8)
        if len(r) < 8:
            return None
        return r[1], socket.inet_ntoa(r[4:8]), struct.unpack("!H", r[2:4])[0]

    granted = 0 if socks5 else 90
    first = reply()
    test.assertIsNotNone(first, logs())
    if first[0] != granted and ran_out_of_ports(logs()):
        skip_for_ports("the BIND's socket")
    test.assertEqual(first[0], granted, logs())
    peer = connect(first[2])
    test.addCleanup(peer.close)
    peer.settimeout(WAIT)
    second = reply()
    test.assertIsNotNone(second, logs())
    test.assertEqual(second[0], granted, logs())
    test.assertEqual((second[1], second[2]), peer.getsockname())
    peer.sendall(b"from the peer")
    test.assertEqual(recv_exact(s, 13), b"from the peer")
    s.sendall(b"from the client")
    test.assertEqual(recv_exact(peer, 15), b"from the client")


def any_address_udp_round(test, port, echo, logs=lambda: ""):
    """A UDP ASSOCIATE for 0.0.0.0:0, what most clients send, through the
    daemon on port, and one datagram to echo and its answer."""
    s = socks5_request(port, 3, "0.0.0.0", 0)
    test.addCleanup(s.close)
    reply = socks5_reply(s)
    test.assertIsNotNone(reply, logs())
    test.assertEqual(reply[0], 0, logs())
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    test.addCleanup(u.close)
    u.settimeout(WAIT)
    bind_any_port(u, "127.0.0.1")
    head = b"\0\0\0\x01" + socket.inet_aton(echo.host) + struct.pack("!H", echo.port)
    u.sendto(head + b"ping", reply[1:])
    data, _ = u.recvfrom(65535)
    test.assertEqual(data, head + b"echo:ping", logs())
    return s


def curl(socks_port, url, socks4=False):
    """(exit status, body) of curl fetching url through the SOCKS server."""
    option = "--socks4" if socks4 else "--socks5"
    try:
        r = run_curl(["-s", "-m", "8", option, "127.0.0.1:%d" % socks_port, url], timeout=WAIT)
    except subprocess.TimeoutExpired:
        return None, b""
    return r.returncode, r.stdout
