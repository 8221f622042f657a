"""SOCKS client pieces and small local servers shared by the request, relay,
BIND, UDP and interoperability tests."""

import base64
import functools
import hashlib
import http.server
import os
import shutil
import socket
import struct
import tempfile
import threading

import unittest

from harness import (WAIT, Daemon, bind_any_port, connect, free_port, loopback_server, recv_exact,
                     wait_until)


def digest_b64(password):
    return base64.b64encode(hashlib.sha256(password.encode()).digest()).decode()


def config(port, user_lines=("rules all",), extra="", loglevel=10, rules=None):
    """A daemon on 127.0.0.1:port with a main and a user log, every
    destination allowed unless rules say otherwise, one User for 127.0.0.1."""
    rules = rules or ["all allow both to * *"]
    return ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel %d\n"
            "[Rules]\n%s\n%s[User]\nip 127.0.0.1\n%s\n"
            % (port, loglevel, "\n".join(rules), extra, "\n".join(user_lines)))


def ipv4_request(cmd, host, port):
    return bytes([5, cmd, 0, 1]) + socket.inet_aton(host) + struct.pack(">H", port)


def name_request(cmd, name, port):
    n = name.encode()
    return bytes([5, cmd, 0, 3, len(n)]) + n + struct.pack(">H", port)


def socks5_greet(sock, methods=(0,)):
    sock.sendall(bytes([5, len(methods)]) + bytes(methods))
    return recv_exact(sock, 2)


def socks5_login(sock, user, password):
    u, p = user.encode(), password.encode()
    sock.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
    return recv_exact(sock, 2)


def read_socks5_reply(sock):
    """(code, address text, port) of a 10-byte reply, or None when closed early."""
    r = recv_exact(sock, 10)
    if len(r) < 10:
        return None
    assert r[0] == 5 and r[2] == 0 and r[3] == 1, r
    return r[1], socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[8:10])[0]


def socks5_open(proxy_port, request, host="127.0.0.1"):
    """Greets without authentication, sends request; (socket, reply)."""
    s = connect(proxy_port, host=host)
    assert socks5_greet(s) == b"\x05\x00"
    s.sendall(request)
    return s, read_socks5_reply(s)


def socks4_request(cmd, host, port, user_id=b"", name=None):
    body = bytes([4, cmd]) + struct.pack(">H", port) + socket.inet_aton(host) + user_id + b"\0"
    if name is not None:
        body += name.encode() + b"\0"
    return body


def read_socks4_reply(sock):
    r = recv_exact(sock, 8)
    if len(r) < 8:
        return None
    return r[1], socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[2:4])[0]


class Server:
    """A loopback TCP server running handler(conn) for each connection in a thread."""

    def __init__(self, handler, host="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if port:
            self.sock.bind((host, port))
        else:
            bind_any_port(self.sock, host)
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.peers = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, addr = self.sock.accept()
            except OSError:
                return
            self.peers.append(addr)
            conn.settimeout(WAIT)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def answer_after_eof(conn):
    """Reads everything until the client's end of stream, then answers with
    its length and closes: the exchange that needs half-close."""
    total = b""
    while True:
        data = conn.recv(65536)
        if not data:
            break
        total += data
    conn.sendall(b"got %d bytes" % len(total))


class UdpEcho:
    """Sends every datagram back to where it came from, prefixed with b'echo:'."""

    def __init__(self, host="127.0.0.2"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        bind_any_port(self.sock, host)
        self.host = host
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
                self.sock.sendto(b"echo:" + data, addr)
            except OSError:
                return

    def close(self):
        self.sock.close()


def udp_header(host, port):
    return b"\0\0\0\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def split_udp(datagram):
    """(host, port, payload) of a datagram with a 10-byte IPv4 header."""
    assert datagram[:4] == b"\0\0\0\x01", datagram[:4]
    return (socket.inet_ntoa(datagram[4:8]), struct.unpack(">H", datagram[8:10])[0],
            datagram[10:])


_refusing = []


def refused_port():
    """A loopback port where nothing listens. The port stays bound (without
    listening, so connections to it are refused) until the tests end: a
    free port asked for later can never be this one."""
    s = socket.socket()
    bind_any_port(s)
    _refusing.append(s)
    return s.getsockname()[1]


def user_log_lines(daemon):
    return [l for l in daemon.read("user.log").splitlines() if l.strip()]


def client_tag(sock):
    """How the user log names the client on the far end of sock."""
    host, port = sock.getsockname()[:2]
    return "%s:%d " % (host, port)


def user_log_fields(daemon, tag, after=0):
    """The fields of the one user log line of the client named by tag (see
    client_tag), waiting for it; None when it never comes. A narrow range of
    ephemeral ports gives a later client the port of an earlier one: only
    lines from the index after on count (len(user_log_lines) before the
    client connected), a line handed out once is not handed out again, and
    where a connection of wait_listening had the port before, its line comes
    first and is passed over."""
    taken = daemon.__dict__.setdefault("_user_lines_taken", set())
    probes = daemon.__dict__.setdefault("_probe_lines_taken", [])
    pending = getattr(daemon, "probe_tags", []).count(tag) - probes.count(tag)

    def fresh():
        return [(i, l) for i, l in enumerate(user_log_lines(daemon))
                if i >= after and tag in l and i not in taken]
    lines = wait_until(lambda: len(fresh()) > pending and fresh()) or fresh()
    if len(lines) > pending:
        for i, _ in lines[:pending]:
            taken.add(i)
            probes.append(tag)
        lines = lines[pending:]
    if not lines:
        return None
    assert len(lines) == 1, lines
    taken.add(lines[0][0])
    return lines[0][1].split()


def connect_from(source, port, timeout=WAIT):
    """A connection to the daemon on 127.0.0.1:port from the loopback
    address source, so that the client falls under that address's User entry.
    A machine without a free source port skips the test (bind_any_port)."""
    s = socket.socket()
    s.settimeout(timeout)
    bind_any_port(s, source)
    s.connect(("127.0.0.1", port))
    return s


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def file_web_server(test, name, payload):
    """An HTTP server on 127.0.0.1 serving payload as /name until test ends;
    its port."""
    files = tempfile.mkdtemp(prefix="tarvex-http-")
    test.addCleanup(shutil.rmtree, files, True)
    with open(os.path.join(files, name), "wb") as f:
        f.write(payload)
    web = loopback_server(functools.partial(QuietHandler, directory=files))
    threading.Thread(target=web.serve_forever, daemon=True).start()
    test.addCleanup(web.server_close)
    test.addCleanup(web.shutdown)
    return web.server_address[1]


class SharedDaemonTest(unittest.TestCase):
    """One daemon and one echo server for all the tests of a class; the
    class's config(port) gives the daemon's configuration."""

    @classmethod
    def config(cls, port):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.echo = Server(echo)
        cls.port = free_port()
        cls.daemon = Daemon(cls.config(cls.port))
        cls.daemon.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.echo.close()
