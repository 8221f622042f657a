"""The Global time-out bounds a client's whole handshake, however it spends
it (silent, or dribbling a byte now and then); once the request is answered,
the User entry's own time-out rules."""

import socket
import struct
import threading
import time
import unittest

from harness import WAIT, recv_exact
from socksutil import SharedDaemonTest, connect_from, ipv4_request, read_socks5_reply

NO_LIMIT = "127.0.0.1"   # entry without a time-out
LONG = "127.0.0.2"       # entry time-out 4 s, longer than the Global 2 s
GLOBAL_S = 2.0


def ended_after(sock, dribble=b"", every=0.5):
    """Seconds until the daemon closes sock, sending one byte of dribble at a
    time meanwhile; None when it stays open for WAIT seconds."""
    start = time.monotonic()
    sock.settimeout(every)
    for i in range(int(WAIT / every)):
        if i < len(dribble):
            try:
                sock.sendall(dribble[i:i + 1])
            except OSError:
                return time.monotonic() - start
        try:
            if sock.recv(64) == b"":
                return time.monotonic() - start
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - start
    return None


class HandshakeLimitTest(SharedDaemonTest):
    @classmethod
    def config(cls, port):
        return ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 2\ntimeout %d\n"
                "[Rules]\nall allow both to * *\n"
                "[User]\nip %s\nrules all\n"
                "[User]\nip %s\nrules all\ntimeout 4\n"
                % (port, GLOBAL_S, NO_LIMIT, LONG))

    def test_the_handshake_ends_at_the_global_time_out(self):
        greeting = bytes([5, 255]) + bytes(range(255))  # one byte every 0.5 s: 2 minutes
        socks4 = bytes([4, 1]) + struct.pack(">H", 80) + socket.inet_aton("127.0.0.1") + b"u" * 200
        cases = [
            ("silent, no entry time-out", NO_LIMIT, b""),
            ("silent after the version byte", NO_LIMIT, b"\x05"),
            ("greeting dribbled, each wait within the entry's 4 s", LONG, greeting),
            ("SOCKS4 user id dribbled, no entry time-out", NO_LIMIT, socks4),
        ]
        results, skipped = {}, []

        def run(name, source, dribble):
            try:
                s = connect_from(source, self.port)
            except unittest.SkipTest as e:  # no free source port
                skipped.append(e)
                return
            try:
                results[name] = ended_after(s, dribble)
            finally:
                s.close()
        threads = [threading.Thread(target=run, args=c) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT + 5)
        if skipped:
            raise skipped[0]
        for name, _, _ in cases:
            with self.subTest(name):
                took = results.get(name)
                self.assertIsNotNone(took, "still open after %ss" % WAIT)
                self.assertGreater(took, GLOBAL_S - 0.5)
                self.assertLess(took, GLOBAL_S + 2)
        self.daemon.wait_log("timeout waiting data for/from client", count=len(cases))

    def test_after_the_reply_the_entry_time_out_rules(self):
        for source in (NO_LIMIT, LONG):
            with self.subTest(source):
                s = connect_from(source, self.port)
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(ipv4_request(1, "127.0.0.1", self.echo.port))
                self.assertEqual(read_socks5_reply(s)[0], 0)
                time.sleep(GLOBAL_S + 1)  # idle past the Global time-out
                s.sendall(b"still here")
                self.assertEqual(recv_exact(s, 10), b"still here")
                s.close()


if __name__ == "__main__":
    unittest.main()
