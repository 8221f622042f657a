"""Control connection pieces shared by the control tests: a daemon
configuration with the control connection, tarvexctl runs, and a raw client
that speaks the frames itself (the cipher through the build's rsa.so)."""

import ctypes
import ctypes.util
import hashlib
import hmac
import os
import select
import socket
import struct
import subprocess
import threading
import time

from harness import (TOOLS, WAIT, DaemonTest, bind_any_port, free_port, ran_out_of_ports, recv_exact,
                     skip_for_ports, wait_until)
from socksutil import digest_b64

TARVEXCTL = os.path.join(TOOLS, "tarvexctl")
LOGIN, PASSWORD = "admin", "s3cret pass"
KEY = bytes(range(1, 33))


def control_config(cport, socks_port=0, timeout=5, ips="127.0.0.1", extra_global="",
                   rest="[User:local]\nip 127.0.0.0/8\nauth 0\ndefrule allow\n", loglevel=9,
                   password=PASSWORD):
    return ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel %d\n"
            "timeout %d\ncontrolbind 127.0.0.1:%d\ncontrolips %s\ncontrollogin %s\n"
            "controlpass %s\nrsakey tarvex.key\n%s%s"
            % (socks_port, loglevel, timeout, cport, ips, LOGIN, digest_b64(password),
               extra_global, rest))


def _local_states(port):
    """The states of the TCP sockets on a local port, as /proc/net/tcp and
    tcp6 show them (0A: listening, 01: established)."""
    states = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                states += [line.split()[3] for line in f.readlines()[1:]
                           if int(line.split()[1].split(":")[1], 16) == port]
        except FileNotFoundError:  # a system without IPv6
            pass
    return states


def listening(port):
    """Whether a TCP socket listens on port, seen without connecting to it (a
    connection that never speaks would count as a refused login)."""
    return "0A" in _local_states(port)


def wait_sessions_closed(port, timeout=WAIT):
    """Waits until the daemon has closed its side of every connection to its
    control port."""
    if not wait_until(lambda: "01" not in _local_states(port), timeout):
        raise AssertionError("a connection to the control port %d stays open" % port)


def wait_control_listening(d, port, timeout=WAIT):
    if not wait_until(lambda: listening(port), timeout):
        raise AssertionError("no control listener on %d; log:\n%s\nstdout:\n%s"
                             % (port, d.log(), d.stdout()))


class ControlTest(DaemonTest):
    """start_control(...) starts a daemon with the control connection on a
    free port and waits until it listens; ctl(...) runs tarvexctl on it."""

    def start_control(self, timeout=5, preexec_fn=None, key=KEY, **kw):
        self.cport = free_port()
        files = {"tarvex.key": key, "pass.txt": kw.get("password", PASSWORD) + "\n"}
        files.update(kw.pop("files", {}))
        env = kw.pop("env", None)
        # The key file (and the password file) must be private before the
        # daemon reads them.
        old_mask = os.umask(0o077)
        try:
            d = self.start(control_config(self.cport, timeout=timeout, **kw), files=files, env=env,
                           preexec_fn=preexec_fn)
        finally:
            os.umask(old_mask)
        wait_control_listening(d, self.cport)
        return d

    def ctl(self, d, *args, stdin=None, timeout=30, env=None, **kw):
        cmd = ctl_command(d, kw.pop("port", None) or self.cport, **kw) + list(args)
        p = run_tarvexctl(cmd, cwd=d.dir, input=stdin, timeout=timeout, env=ctl_env(env))
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def run_tarvexctl(cmd, **kw):
    """The completed tarvexctl run cmd (subprocess.run's arguments kw, the
    output captured), unless it could not connect for want of a free source
    port: then the test is skipped, saying so."""
    p = subprocess.run(cmd, capture_output=True, **kw)
    if p.returncode != 0 and ran_out_of_ports(p.stderr.decode(errors="replace")):
        skip_for_ports("tarvexctl's connect")
    return p


def ctl_command(d, port, login=LOGIN, key="tarvex.key", password="pass.txt", extra=()):
    cmd = [TARVEXCTL, "-s", "127.0.0.1:%d" % port, "-k", d.path(key), "-u", login, "-t", "5"]
    if password:
        cmd += ["-p", d.path(password)]
    return cmd + list(extra)


def ctl_env(extra=None):
    """The environment of a tarvexctl run: no settings file, no password."""
    env = dict(os.environ)
    env.pop("TARVEXCTL_PASSWORD", None)
    env["TARVEXCTL_CONF"] = os.devnull
    env.update(extra or {})
    return env


class Shell:
    """tarvexctl shell, fed line by line."""

    def __init__(self, test, d, port=None):
        self.p = subprocess.Popen(ctl_command(d, port or test.cport) + ["shell"], cwd=d.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=ctl_env())
        test.addCleanup(self._end)
        self.out = b""

    def command(self, line, expect, timeout=WAIT, times=1):
        """Sends a line and waits until expect shows on standard output (the
        given number of times in all)."""
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()
        deadline = time.monotonic() + timeout
        while self.out.count(expect.encode()) < times:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                raise AssertionError("shell never printed %r; got %r" % (expect, self.out))
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("shell ended; got %r, stderr %r"
                                     % (self.out, self.p.stderr.read()))
            self.out += chunk
        return self.out.decode(errors="replace")

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def close(self):
        self.p.stdin.close()

    def wait(self, timeout=WAIT):
        return self.p.wait(timeout)

    def _end(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(WAIT)
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            try:
                f.close()
            except OSError:
                pass


class Cipher:
    """The rsa module's construction, through libsodium itself (the module
    of a sanitizer build cannot be loaded into Python): a 24-byte random
    nonce, then XChaCha20-Poly1305 ciphertext and tag."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
        assert self.lib.sodium_init() >= 0

    def encode(self, key, text):
        nonce = os.urandom(24)
        out = ctypes.create_string_buffer(len(text) + 16)
        n = ctypes.c_ulonglong(0)
        rc = self.lib.crypto_aead_xchacha20poly1305_ietf_encrypt(
            out, ctypes.byref(n), text, ctypes.c_ulonglong(len(text)), None, ctypes.c_ulonglong(0),
            None, nonce, key)
        assert rc == 0
        return nonce + out.raw[:n.value]

    def decode(self, key, body):
        if len(body) < 40:
            return None
        out = ctypes.create_string_buffer(len(body))
        n = ctypes.c_ulonglong(0)
        rc = self.lib.crypto_aead_xchacha20poly1305_ietf_decrypt(
            out, ctypes.byref(n), None, body[24:], ctypes.c_ulonglong(len(body) - 24), None,
            ctypes.c_ulonglong(0), body[:24], key)
        return out.raw[:n.value] if rc == 0 else None


def hkdf_expand(prk, info, n):
    out, block, i = b"", b"", 1
    while len(out) < n:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:n]


def message_key(secret, direction, n, size):
    """The key of message n of a direction (1 towards the daemon, 2 from it)."""
    return hkdf_expand(secret, b"tarvex control" + bytes([direction]) + struct.pack("<Q", n), size)


def frame(body):
    return struct.pack("<H", len(body)) + body


# The padded sizes of the protocol, and the most a frame's text may take up
# towards the daemon (commands, upload messages) and towards the client, with
# the 40 bytes the cipher adds.
PAD_SIZES = (256, 1024, 4096, 16384, 65536)
COMMAND_MOST, UPLOAD_MOST, CLIENT_MOST = 1022 - 40, 32765 - 40, 65535 - 40


def pad(text, most=COMMAND_MOST):
    size = min(next((s for s in PAD_SIZES if s > len(text)), most), most)
    assert size > len(text), (len(text), most)
    return text + b"\x80" + bytes(size - len(text) - 1)


def unpad(padded):
    """The text of a padded message, None when it holds no padding."""
    body = padded.rstrip(b"\0")
    return body[:-1] if body.endswith(b"\x80") else None


class RawControl:
    """A control client on its own socket: greeting, keys, frames. Every byte
    it sends is kept in sent, so that a session can be replayed."""

    def __init__(self, port, key=KEY, source="127.0.0.1", greet=True, timeout=WAIT,
                 rcvbuf=None):
        self.cipher = Cipher()
        self.key = key
        self.sock = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        bind_any_port(self.sock, source)
        self.sock.connect(("::1" if ":" in source else "127.0.0.1", port))
        self.sent = b""
        self.out_n = self.in_n = 0
        if greet:
            self.greet()

    def raw(self, data):
        self.sent += data
        self.sock.sendall(data)

    def greet(self, nonce=None, magic=b"TXC2"):
        self.nonce = nonce or os.urandom(32)
        self.raw(frame(magic + self.nonce))
        head = recv_exact(self.sock, 2)
        assert head == b"\x24\x00", head
        body = recv_exact(self.sock, 36)
        assert body[:4] == b"TXC2"
        self.daemon_nonce = body[4:]
        self.secret = hmac.new(self.daemon_nonce + self.nonce, self.key, hashlib.sha256).digest()

    def message_key(self, direction, n):
        return message_key(self.secret, direction, n, len(self.key))

    def sealed(self, text, most=COMMAND_MOST, padded=True):
        """The frame of the next message, padded as the protocol pads (to the
        most a frame of its kind holds), counted as sent."""
        body = self.cipher.encode(self.message_key(1, self.out_n), pad(text, most) if padded
                                  else text)
        self.out_n += 1
        return frame(body)

    def send(self, text, **kw):
        f = self.sealed(text, **kw)
        self.raw(f)
        return f

    def recv(self):
        """The next message decoded and its padding taken off, b"" when the
        connection closed, None when it does not decode."""
        head = recv_exact(self.sock, 2)
        if len(head) < 2:
            return b""
        body = recv_exact(self.sock, struct.unpack("<H", head)[0])
        self.last_frame_size = len(body)
        text = self.cipher.decode(self.message_key(2, self.in_n), body)
        if text is not None:
            self.in_n += 1
            text = unpad(text)
        return text

    def login(self, text=None):
        self.send(text if text is not None else ("%s:%s" % (LOGIN, PASSWORD)).encode())
        return self.recv()

    def command(self, text):
        self.send(text)
        return self.recv()

    def lines(self, text):
        """The messages a command is answered with before its reply (LIST,
        STATUS), and the reply."""
        self.send(text)
        lines = []
        while True:
            m = self.recv()
            assert m, (m, lines)
            if m.startswith(b"-"):
                return lines, m
            lines.append(m)

    def closed(self, timeout=WAIT):
        """Whether the daemon closes the connection (whatever it sends first)."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
                if self.sock.recv(65536) == b"":
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class OlderDaemon:
    """The control listener of a daemon older than STATUS, on a free port:
    it greets and logs in as the real one does (KEY, LOGIN, PASSWORD), then
    meets every command as an unknown one, with -599 and the end of the
    connection, or (answer=False) by closing it without a word. commands
    holds what it was sent."""

    def __init__(self, answer=True):
        self.answer = answer
        self.cipher = Cipher()
        self.commands = []
        self.listener = socket.socket()
        bind_any_port(self.listener)
        self.listener.listen(8)
        self.listener.settimeout(0.1)  # to see close() soon
        self.closing = False
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(WAIT)
                try:
                    self._session(conn)
                except (OSError, AssertionError):
                    pass

    def _session(self, conn):
        greeting = recv_exact(conn, 38)
        assert greeting[:6] == b"\x24\x00TXC2", greeting
        nonce = os.urandom(32)
        conn.sendall(frame(b"TXC2" + nonce))
        secret = hmac.new(nonce + greeting[6:], KEY, hashlib.sha256).digest()
        n = 0

        def receive():
            body = recv_exact(conn, struct.unpack("<H", recv_exact(conn, 2))[0])
            return unpad(self.cipher.decode(message_key(secret, 1, n, len(KEY)), body))

        def send(text):
            key = message_key(secret, 2, n, len(KEY))
            conn.sendall(frame(self.cipher.encode(key, pad(text + b"\0", CLIENT_MOST))))

        assert receive() == ("%s:%s" % (LOGIN, PASSWORD)).encode()
        send(b"-200 Authentication ok")
        n = 1
        self.commands.append(receive())
        if self.answer:
            send(b"-599 Unknown command. Quit Connection")

    def close(self):
        self.closing = True
        self.thread.join(WAIT)
        self.listener.close()
