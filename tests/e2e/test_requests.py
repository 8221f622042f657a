"""SOCKS5 and SOCKS4(a) requests: every reply code, malformed and split
requests, SOCKS4 user id checks, and the user log line of each client."""

import socket
import struct
import unittest

from harness import connect, closed_by_peer, recv_exact, run_curl, send_pieces, wait_until
from socksutil import (SharedDaemonTest, connect_from, digest_b64, ipv4_request,
                       name_request, read_socks4_reply, read_socks5_reply, refused_port,
                       socks4_request, socks5_open, user_log_fields,
                       user_log_lines)


class RequestTest(SharedDaemonTest):
    @classmethod
    def config(cls, port):
        # 127.0.0.1: no authentication and no time-out, so that a request
        # left unanswered would hang the test; 127.0.0.2: SOCKS4 user ids
        # checked against the logins; 127.0.0.3: a method SOCKS4 cannot use.
        return ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
                "[Rules]\nno9 deny tcp to 127.0.0.9 *\nall allow both to * *\n"
                "[Logins]\nalice alice %s\n"
                "[User]\nip 127.0.0.1\nrules no9 all\n"
                "[User]\nip 127.0.0.2\nauth 2\nlogins alice\nrules no9 all\ntimeout 5\n"
                "[User]\nip 127.0.0.3\nauth 128\nrules all\ntimeout 5\n"
                % (port, digest_b64("secret")))

    def log_count(self, text):
        return self.daemon.log().count(text)

    def test_socks5_reply_codes(self):
        cases = [
            # name, request, code, log text
            ("refused", ipv4_request(1, "127.0.0.1", refused_port()), 5,
             "Failed to connect to peer: connect() error: Connection refused"),
            # The stack refuses TCP to a broadcast address as unreachable.
            ("network unreachable", ipv4_request(1, "255.255.255.255", 80), 3,
             "Failed to connect to peer: connect() error: Network is unreachable"),
            ("unresolvable", name_request(1, "nonexistent.invalid", 80), 4,
             "Can't determine inet address of 'nonexistent.invalid'"),
            ("ipv6", bytes([5, 1, 0, 4]) + bytes(16) + b"\0\x50", 8,
             "IPv6 Adress format - Not Supported"),
            ("unknown address type", bytes([5, 1, 0, 9]) + bytes(6), 8, "Unknown Adress format"),
            ("unknown command", ipv4_request(9, "127.0.0.1", self.echo.port), 7, "Unknown request"),
            ("denied by a rule", ipv4_request(1, "127.0.0.9", 80), 2,
             "Request rejected by rule no9"),
        ]
        for name, request, code, text in cases:
            with self.subTest(name):
                before = self.log_count(text)
                s, reply = socks5_open(self.port, request)
                self.assertIsNotNone(reply)
                self.assertEqual(reply[0], code)
                self.assertTrue(closed_by_peer(s))
                s.close()
                self.assertGreater(self.log_count(text), before)

    def test_connect_relays_and_reports_the_local_end(self):
        s, reply = socks5_open(self.port, ipv4_request(1, "127.0.0.1", self.echo.port))
        self.assertEqual(reply[0], 0)
        # The reply names the daemon's end of the new connection.
        self.assertEqual(reply[1], "127.0.0.1")
        self.assertNotEqual(reply[2], self.echo.port)
        s.sendall(b"hello")
        self.assertEqual(recv_exact(s, 5), b"hello")
        s.close()

    def test_short_and_split_requests_are_read_whole(self):
        # A one-character name makes an 8-byte request: answered, not left
        # waiting for 10 bytes ("0" is this host, refused as unreachable).
        s, reply = socks5_open(self.port, name_request(1, "0", self.echo.port))
        self.assertEqual(reply[0], 4)
        s.close()
        s = connect(self.port)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        request = name_request(1, "localhost", self.echo.port)
        send_pieces(s, [request[:2], request[2:4], request[4:9], request[9:]])
        reply = read_socks5_reply(s)
        self.assertEqual(reply[0], 0)
        s.sendall(b"ping")
        self.assertEqual(recv_exact(s, 4), b"ping")
        s.close()

    def test_bad_header_is_closed_without_reply(self):
        wrong, short = "Wrong request packet version", "can't receive enouph data for request"
        for name, request, text in [
                ("reserved byte", bytes([5, 1, 1, 1, 127, 0, 0, 1, 0, 80]), wrong),
                ("version", bytes([4, 1, 0, 1, 127, 0, 0, 1, 0, 80]), wrong),
                # Ten bytes come before the header is judged; the client stops
                # sending before them.
                ("version, shorter than ten bytes", bytes([4, 1, 0, 3, 1, 97, 0, 80]), short)]:
            with self.subTest(name):
                before = self.log_count(text)
                s = connect(self.port)
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                self.assertTrue(closed_by_peer(s))
                s.close()
                self.assertGreater(self.log_count(text), before)

    def test_socks4(self):
        echo_port = self.echo.port
        cases = [
            # name, source, request, code, log text
            ("no authentication", "127.0.0.1",
             socks4_request(1, "127.0.0.1", echo_port, b"anyone"), 90, "CONNECT request"),
            ("user id of a login", "127.0.0.2",
             socks4_request(1, "127.0.0.1", echo_port, b"alice"), 90, "CONNECT request"),
            ("user id only begins with a login", "127.0.0.2",
             socks4_request(1, "127.0.0.1", echo_port, b"alice2"), 91, "SocksV4 auth failed"),
            ("user id shorter than a login", "127.0.0.2",
             socks4_request(1, "127.0.0.1", echo_port, b"alic"), 91, "SocksV4 auth failed"),
            ("socks4a", "127.0.0.1",
             socks4_request(1, "0.0.0.1", echo_port, b"", "localhost"), 90,
             "Requested Adress: 127.0.0.1:%d" % echo_port),
            ("socks4a with a login", "127.0.0.2",
             socks4_request(1, "0.0.0.1", echo_port, b"alice", "localhost"), 90,
             "Requested Adress: 127.0.0.1:%d" % echo_port),
            ("socks4a unresolvable", "127.0.0.1",
             socks4_request(1, "0.0.0.1", 80, b"", "nonexistent.invalid"), 91,
             "Can't determine inet address of 'nonexistent.invalid'"),
            ("udp command", "127.0.0.1", socks4_request(3, "127.0.0.1", echo_port), 91,
             "Unknown request"),
            ("refused", "127.0.0.1", socks4_request(1, "127.0.0.1", refused_port()), 91,
             "Connection refused"),
            ("denied by a rule", "127.0.0.1", socks4_request(1, "127.0.0.9", 80), 91,
             "Request rejected by rule no9"),
        ]
        for name, source, request, code, text in cases:
            with self.subTest(name):
                before = self.log_count(text)
                s = connect_from(source, self.port)
                # Sent in two pieces, split inside the user id or name.
                send_pieces(s, [request[:9], request[9:]])
                reply = read_socks4_reply(s)
                self.assertIsNotNone(reply)
                self.assertEqual(reply[0], code)
                if code == 90:
                    s.sendall(b"four")
                    self.assertEqual(recv_exact(s, 4), b"four")
                s.close()
                self.assertTrue(wait_until(lambda: self.log_count(text) > before))

    def test_this_host_network_is_refused(self):
        # Linux takes 0.0.0.0 for this host: every spelling of it would reach
        # the echo server on 127.0.0.1.
        e = self.echo.port
        text = "Firewall: Request to 0.%s:%d refused: 0.0.0.0/8 is this host"
        cases = [
            # name, source, request, reply reader, code, logged address
            ("address", ipv4_request(1, "0.0.0.0", e), 5, 4, "0.0.0"),
            ("address inside 0.0.0.0/8", ipv4_request(1, "0.1.2.3", e), 5, 4, "1.2.3"),
            ("name 0", name_request(1, "0", e), 5, 4, "0.0.0"),
            ("name 0.0.0.0", name_request(1, "0.0.0.0", e), 5, 4, "0.0.0"),
            ("name 0x0", name_request(1, "0x0", e), 5, 4, "0.0.0"),
            ("socks4", socks4_request(1, "0.0.0.0", e), 4, 91, "0.0.0"),
            ("socks4a name 0", socks4_request(1, "0.0.0.1", e, b"", "0"), 4, 91, "0.0.0"),
        ]
        for name, request, version, code, shown in cases:
            with self.subTest(name):
                logged = text % (shown, e)
                before = self.log_count(logged)
                s = connect_from("127.0.0.1", self.port)
                if version == 5:
                    s.sendall(b"\x05\x01\x00")
                    self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(request)
                reply = read_socks5_reply(s) if version == 5 else read_socks4_reply(s)
                self.assertEqual(reply[0], code)
                self.assertTrue(closed_by_peer(s))
                s.close()
                self.assertTrue(wait_until(lambda: self.log_count(logged) > before))
        # curl, as a user would try it.
        for mode, url in [("--socks5", "http://0.0.0.0:%d/" % e),
                          ("--socks5-hostname", "http://0:%d/" % e)]:
            with self.subTest(mode):
                out = run_curl(["-sS", "--max-time", "10", mode, "127.0.0.1:%d" % self.port, url],
                               timeout=20)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(b"(4)", out.stderr)  # curl names the reply code

    def test_socks4_unknown_method_is_closed_without_reply(self):
        s = connect_from("127.0.0.3", self.port)
        s.sendall(socks4_request(1, "127.0.0.1", self.echo.port))
        self.assertTrue(closed_by_peer(s))
        s.close()
        self.daemon.wait_log(r"Unknown auth method for V4 proto : 128")

    def test_user_log_lines(self):
        cases = [
            # source, request, expected fields (result, kind, user)
            ("127.0.0.2", socks4_request(1, "127.0.0.1", self.echo.port, b"alice"),
             ("ok", "socks4", "alice")),
            ("127.0.0.1", socks4_request(1, "127.0.0.1", self.echo.port, b"bob"),
             ("ok", "socks4", "-")),
            ("127.0.0.2", socks4_request(1, "127.0.0.1", self.echo.port, b"mallory"),
             ("err", "socks4", "mallory")),
        ]
        for source, request, fields in cases:
            with self.subTest(fields):
                before = len(user_log_lines(self.daemon))
                s = connect_from(source, self.port)
                local_port = s.getsockname()[1]
                s.sendall(request)
                reply = read_socks4_reply(s)
                if reply[0] == 90:
                    s.sendall(b"12345")
                    self.assertEqual(recv_exact(s, 5), b"12345")
                s.close()
                parts = user_log_fields(self.daemon, "%s:%d " % (source, local_port), before)
                self.assertTrue(parts, self.daemon.read("user.log"))
                self.assertEqual(tuple(parts[3:6]), fields)
                if fields[0] == "ok":
                    self.assertEqual(parts[7:9], ["5", "5"])


if __name__ == "__main__":
    unittest.main()
