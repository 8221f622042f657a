"""Helpers for the chaining tests: a tarvex configuration with a next server,
a raw SOCKS client, scripted fake next servers and small local servers."""

import http.server
import socket
import socketserver
import struct
import threading
import time

from harness import WAIT, connect, free_port, recv_exact


def chained_config(port, kind, next_port, methods="0", login=None, password=None,
                   extra_user=""):
    """tarvex on 127.0.0.1:port sending every request through one next server."""
    creds = " ".join(x for x in (login, password) if x is not None)
    return ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 10\ntimeout 5\n\n"
            "[Socks]\nnext %s 127.0.0.1:%d %s %s\n\n"
            "[User]\nip *\ndefrule allow\nnextsocks next\n%s"
            % (port, kind, next_port, methods, creds, extra_user))


def direct_config(port):
    """tarvex on 127.0.0.1:port carrying out every request itself."""
    return ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 10\ntimeout 5\n\n"
            "[User]\nip *\ndefrule allow\n" % port)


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


class FakeNextServer:
    """A next server on loopback that plays a script to each connection: a
    list of (wanted, delay, answer) steps, where wanted is a byte count or a
    bytes terminator to wait for. After the script it echoes (echo=True) or
    closes. Records what each connection sent."""

    def __init__(self, steps, echo=False):
        self.steps = steps
        self.echo = echo
        self.received = []
        self.accepted = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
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
            for wanted, delay, answer in self.steps:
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
                time.sleep(delay)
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
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), _Quiet)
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

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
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
