"""Ten thousand malformed handshakes (cut at random places, random bytes,
over-long fields, one byte at a time) among real curl transfers: every
transfer arrives whole, and afterwards the daemon serves on, holds no more
threads or descriptors than when it was idle, and has written exactly one
user log line for every client it accepted."""

import random
import socket
import threading
import unittest

from harness import WAIT, Daemon, free_port
from socks_login_common import digest, password_request
from socksutil import ipv4_request, name_request, socks4_request
from soak_support import (CURL_PROXIES, WebServer, abort, connect_from, curl_fetch, run_parallel,
                          idle_counts, wait_accounted, wait_idle)

CONFIG = """[Global]
bind 127.0.0.1:{port}
logfile tarvex.log
userlog user.log
loglevel 2
[Rules]
web allow tcp to 127.0.0.1 {web}
[Logins]
alice alice {digest}
[User]
ip 127.0.0.2
auth 2
logins alice
rules web
defrule deny
timeout 5
[User]
ip 127.0.0.0/8
rules web
defrule deny
timeout 5
"""

HANDSHAKES = 10000
TRANSFERS = 40


def valid_handshakes(web_port):
    """(source address, bytes) of whole handshakes that reach the web server."""
    greet0, greet2 = b"\x05\x01\x00", b"\x05\x01\x02"
    return [
        ("127.0.0.1", greet0 + ipv4_request(1, "127.0.0.1", web_port)),
        ("127.0.0.3", greet0 + name_request(1, "localhost", web_port)),
        ("127.0.0.2", greet2 + password_request("alice", "secret")
         + ipv4_request(1, "127.0.0.1", web_port)),
        ("127.0.0.4", socks4_request(1, "127.0.0.1", web_port, b"someone")),
        ("127.0.0.5", socks4_request(1, "0.0.0.1", web_port, b"someone", name="localhost")),
    ]


def over_long(rng):
    """Fields longer than their length bytes allow, or than the buffer."""
    return rng.choice([
        b"\x05\xff" + bytes(range(255)),
        b"\x05\xff\x00\x01\x02",  # claims 255 methods, sends 3
        b"\x05\x01\x00" + b"\x05\x01\x00\x03\xff" + b"a" * 255 + b"\x00\x50",
        b"\x05\x01\x00" + b"\x05\x01\x00\x03\xff" + b"a" * 20,
        b"\x05\x01\x02" + password_request("x" * 255, "y" * 255),
        b"\x05\x01\x02" + b"\x01\xff" + b"x" * 100,
        socks4_request(1, "127.0.0.1", 80)[:8] + b"u" * 40000,
        socks4_request(1, "0.0.0.1", 80, b"u") + b"n" * 40000,
        bytes([5, 1, 0, 1]) + b"\xff" * 40000,
    ])


class MalformedHandshakes(unittest.TestCase):
    def test_malformed_handshakes_among_transfers(self):
        web = WebServer()
        self.addCleanup(web.close)
        port = free_port()
        d = Daemon(CONFIG.format(port=port, web=web.port, digest=digest("secret")))
        self.addCleanup(d.stop)
        idle = idle_counts(d, port)
        valid = valid_handshakes(web.port)

        def handshake(i):
            rng = random.Random(i)
            kind = i % 10
            source, whole = rng.choice(valid)
            if kind < 4:
                data, pieces = whole[:rng.randrange(len(whole))], 1
            elif kind < 7:
                first = rng.choice([b"", b"\x05", b"\x04", b"\x05\x01\x00\x05"])
                data, pieces = first + rng.randbytes(rng.randrange(1, 300)), rng.randrange(1, 4)
            elif kind < 8:
                data, pieces = over_long(rng), rng.randrange(1, 3)
            else:
                # One byte at a time, the whole handshake or a cut one.
                data = whole if rng.random() < 0.5 else whole[:rng.randrange(len(whole))]
                pieces = len(data)
            s = connect_from(source if kind >= 8 or kind < 4 else "127.0.0.%d" % rng.randrange(1, 60),
                             port)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                step = max(1, len(data) // max(1, pieces))
                for at in range(0, len(data), step):
                    s.sendall(data[at:at + step])
                end = rng.randrange(3)
                if end == 0:
                    abort(s)
                    return
                if end == 1:
                    # Waits for the daemon to finish with it: after its half
                    # of the handshake the daemon answers or closes.
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
            except OSError:
                pass  # the daemon may close first and reset what we still send
            s.close()

        transfers = []

        def fetch_all():
            for n in range(TRANSFERS):
                size = (n * 7919) % (512 * 1024) + 1
                transfers.append((size, curl_fetch(CURL_PROXIES[n % 4], port, web, size)))

        fetcher = threading.Thread(target=fetch_all)
        fetcher.start()
        run_parallel(HANDSHAKES, 16, handshake)
        fetcher.join(20 * WAIT)
        self.assertEqual(len(transfers), TRANSFERS)
        for size, got in transfers:
            self.assertEqual(got, web.digest(size), "transfer of %d bytes" % size)

        self.assertIsNone(d.proc.poll(), "the daemon ended")
        self.assertEqual(curl_fetch("socks5", port, web, 1000), web.digest(1000))
        accepted = wait_accounted(self, d)
        self.assertGreaterEqual(accepted, HANDSHAKES + TRANSFERS + 1)
        wait_idle(self, d, idle)


if __name__ == "__main__":
    unittest.main()
