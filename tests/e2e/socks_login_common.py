"""Helpers shared by the SOCKS front door tests: clients from chosen loopback
source addresses (each maps to its own User entry) and password digests."""

import base64
import errno
import hashlib
import socket
import time

from harness import WAIT, bind_any_port


def digest(password):
    """The base64 SHA-256 digest a Logins line carries."""
    return base64.b64encode(hashlib.sha256(password.encode()).digest()).decode()


def client_from(source, port, timeout=WAIT):
    """A connection to 127.0.0.1:port from the loopback address source,
    retried while the listener is not yet up."""
    deadline = time.monotonic() + WAIT
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        bind_any_port(s, source)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except OSError as e:
            s.close()
            if e.errno != errno.ECONNREFUSED or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def greet(sock, *methods):
    sock.sendall(bytes([5, len(methods)] + list(methods)))


def password_request(user, password, version=1):
    u = user.encode() if isinstance(user, str) else user
    p = password.encode() if isinstance(password, str) else password
    return bytes([version, len(u)]) + u + bytes([len(p)]) + p
