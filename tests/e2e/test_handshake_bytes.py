"""Handshake bytes as raw clients send them: messages sent ahead of their
answers, SOCKS4 user ids that never end, and NUL bytes inside the texts of
RFC 1929 logins and SOCKS5 host names."""

import os
import socket
import struct
import unittest

from harness import EXAMPLE_MODULE, closed_by_peer, connect, recv_exact
from socks_login_common import password_request
from socksutil import (SharedDaemonTest, connect_from, digest_b64, ipv4_request, name_request,
                       read_socks4_reply, read_socks5_reply, socks4_request)

OPEN = "127.0.0.1"
LOGIN = "127.0.0.2"
MODULE = "127.0.0.3"  # the example module's method, which reads its token itself
HAVE_MODULE = os.path.exists(EXAMPLE_MODULE)


def code(reply):
    """The code of a reply read with read_socks5_reply or read_socks4_reply;
    None when the daemon closed instead of answering."""
    return reply[0] if reply else None


class HandshakeBytesTest(SharedDaemonTest):
    @classmethod
    def config(cls, port):
        # Every entry has a time-out, so that a client the daemon fails to
        # answer is ended rather than left waiting.
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 10\n"
               "[Rules]\nall allow both to * *\n"
               "[Logins]\nalice alice %s\n"
               "[User]\nip %s\nrules all\ntimeout 5\n"
               "[User]\nip %s\nauth 2\nlogins alice\nrules all\ntimeout 5\n"
               % (port, digest_b64("secret"), OPEN, LOGIN))
        if HAVE_MODULE:
            cfg += ("[Auth]\n130 %s 2\n[User]\nip %s\nauth 130\nrules all\ntimeout 5\n"
                    % (EXAMPLE_MODULE, MODULE))
        return cfg

    def test_messages_sent_ahead_are_kept(self):
        e = self.echo.port
        big = bytes(range(256)) * 125  # more than one relay chunk
        socks5 = ipv4_request(1, "127.0.0.1", e)
        cases = [
            # name, source, everything the client sends at once, answers before the data
            ("greeting, request, data", OPEN, b"\x05\x01\x00" + socks5 + b"hello",
             [b"\x05\x00", 5]),
            ("greeting, login, request, data", LOGIN,
             b"\x05\x01\x02" + password_request(b"alice", b"secret") + socks5 + b"hello",
             [b"\x05\x02", b"\x01\x00", 5]),
            ("named destination, data", OPEN,
             b"\x05\x01\x00" + name_request(1, "localhost", e) + b"hello", [b"\x05\x00", 5]),
            ("greeting, request, a buffer of data", OPEN, b"\x05\x01\x00" + socks5 + big,
             [b"\x05\x00", 5]),
            ("socks4 request, data", OPEN, socks4_request(1, "127.0.0.1", e, b"me") + b"hello",
             [4]),
            ("socks4a request, data", OPEN,
             socks4_request(1, "0.0.0.1", e, b"me", "localhost") + b"hello", [4]),
        ]
        if HAVE_MODULE:
            # The module reads its token from the socket: nothing behind the
            # greeting may have been taken off it before.
            cases.append(("greeting, module token, request, data", MODULE,
                          b"\x05\x01\x82" + b"EXAMPLE!" + socks5 + b"hello",
                          [b"\x05\x82", b"\x00", 5]))
        for name, source, sent, answers in cases:
            with self.subTest(name):
                payload = big if sent.endswith(big) else b"hello"
                s = connect_from(source, self.port)
                s.sendall(sent)
                for answer in answers:
                    if answer == 5:
                        self.assertEqual(code(read_socks5_reply(s)), 0)
                    elif answer == 4:
                        self.assertEqual(code(read_socks4_reply(s)), 90)
                    else:
                        self.assertEqual(recv_exact(s, len(answer)), answer)
                self.assertEqual(recv_exact(s, len(payload)), payload)
                s.close()

    def test_socks4_user_id_without_end_is_refused(self):
        head = struct.pack(">BBH4s", 4, 1, self.echo.port, socket.inet_aton("127.0.0.1"))
        # name, the user id's bytes, whether the client then stops sending
        cases = [
            ("longer than the buffer", b"u" * 40000, False),
            ("client half-closes", b"user", True),
        ]
        for name, user_id, half_close in cases:
            with self.subTest(name):
                before = len(self.echo.peers)
                s = connect(self.port)
                s.sendall(head + user_id)
                if half_close:
                    s.shutdown(socket.SHUT_WR)
                self.assertEqual(code(read_socks4_reply(s)), 91)
                self.assertTrue(closed_by_peer(s))
                s.close()
                self.assertEqual(len(self.echo.peers), before)  # nothing went on

    def test_nul_bytes_are_part_of_the_text(self):
        d = self.daemon
        cases = [
            # name, source, greeting, what follows it, the answer after the choice
            ("password with a NUL inside", LOGIN, b"\x05\x01\x02",
             password_request(b"alice", b"secret\0junk"), b"\x01\x01"),
            ("user with a NUL inside", LOGIN, b"\x05\x01\x02",
             password_request(b"alice\0xyz", b"secret"), b"\x01\x01"),
            ("host name with a NUL inside", OPEN, b"\x05\x01\x00",
             name_request(1, "localhost\0evil", self.echo.port), None),
        ]
        for name, source, greeting, rest, answer in cases:
            with self.subTest(name):
                s = connect_from(source, self.port)
                s.sendall(greeting)
                self.assertEqual(recv_exact(s, 2), greeting[:1] + greeting[2:3])
                s.sendall(rest)
                if answer:
                    self.assertEqual(recv_exact(s, 2), answer)
                else:
                    self.assertEqual(code(read_socks5_reply(s)), 4)
                    d.wait_log(r"Socks error: Host name with a NUL byte refused: 'localhost'\n")
                self.assertTrue(closed_by_peer(s))
                s.close()


if __name__ == "__main__":
    unittest.main()
