"""The TCP relay: half-close, byte counts, the time-out, and a client whose
sockets are cancelled while it relays."""

import os
import re
import signal
import socket
import time
import unittest

from harness import DaemonTest, WAIT, closed_by_peer, free_port, recv_exact
from socksutil import (Server, answer_after_eof, config, echo, ipv4_request, socks5_open,
                       user_log_fields, client_tag)


def read_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def silent_after_eof(conn):
    while conn.recv(65536):
        pass
    time.sleep(WAIT)


def endless(conn):
    chunk = b"z" * 65536
    while True:
        conn.sendall(chunk)


class RelayTest(DaemonTest):
    def setUp(self):
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)

    def start_daemon(self, user_lines=("rules all", "timeout 5")):
        port = free_port()
        d = self.start(config(port, user_lines))
        d.wait_listening(port)
        return d, port

    def one_user_line(self, d, tag):
        fields = user_log_fields(d, tag)
        self.assertIsNotNone(fields, d.read("user.log"))
        return fields

    def test_half_close_keeps_the_other_direction(self):
        server = Server(answer_after_eof)
        self.addCleanup(server.close)
        d, port = self.start_daemon()
        s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", server.port))
        tag = client_tag(s)
        self.assertEqual(reply[0], 0)
        s.sendall(b"question")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(read_all(s), b"got 8 bytes")
        s.close()
        # One line for each side that ended its stream.
        d.wait_log(r"The peer on sock \d+ broke the connection", count=2)
        fields = self.one_user_line(d, tag)
        self.assertEqual(fields[3], "ok")
        self.assertEqual(fields[7:9], ["11", "8"])

    def test_half_closed_relay_still_times_out(self):
        # The destination reads to the end and then neither answers nor closes.
        server = Server(silent_after_eof)
        self.addCleanup(server.close)
        d, port = self.start_daemon(("rules all", "timeout 1"))
        s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", server.port))
        self.addCleanup(s.close)
        tag = client_tag(s)
        s.sendall(b"question")
        s.shutdown(socket.SHUT_WR)
        start = time.monotonic()
        self.assertTrue(closed_by_peer(s, timeout=5))
        self.assertGreater(time.monotonic() - start, 0.8)
        d.wait_log(r"timeout waiting data for/from client")
        self.assertEqual(self.one_user_line(d, tag)[7:9], ["0", "8"])

    def test_bulk_both_ways_is_counted(self):
        # Below log level 10 full chunks move inside the kernel; the counts
        # and, at level 10, the chunk lines are those of the plain relay.
        for loglevel in (10, 2):
            with self.subTest(loglevel=loglevel):
                port = free_port()
                d = self.start(config(port, ("rules all", "timeout 5"), loglevel=loglevel))
                d.wait_listening(port)
                s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", self.echo.port))
                tag = client_tag(s)
                payload = os.urandom(3 * 1024 * 1024 + 17)
                sender = __import__("threading").Thread(target=s.sendall, args=(payload,))
                sender.start()
                got = recv_exact(s, len(payload))
                sender.join()
                self.assertEqual(got, payload)
                s.close()
                fields = self.one_user_line(d, tag)
                self.assertEqual(fields[7:9], [str(len(payload))] * 2)
                if loglevel == 10:
                    lengths = [int(n) for n in
                               re.findall(r"data received on sock \d+ length (\d+)", d.log())]
                    self.assertEqual(sum(lengths), 2 * len(payload))
                    # Never more than the buffer less the room left for coders.
                    self.assertEqual(max(lengths), 32767 - 1024)

    def test_idle_relay_times_out(self):
        d, port = self.start_daemon(("rules all", "timeout 1"))
        s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", self.echo.port))
        tag = client_tag(s)
        self.assertEqual(reply[0], 0)
        start = time.monotonic()
        # Traffic starts the wait anew.
        time.sleep(0.6)
        s.sendall(b"a")
        self.assertEqual(recv_exact(s, 1), b"a")
        self.assertTrue(closed_by_peer(s, timeout=5))
        self.assertGreater(time.monotonic() - start, 1.4)
        d.wait_log(r"timeout waiting data for/from client")
        self.assertEqual(self.one_user_line(d, tag)[7:9], ["1", "1"])

    def test_cancelled_client_ends_with_its_user_log_line(self):
        d, port = self.start_daemon()
        s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", self.echo.port))
        tag = client_tag(s)
        s.sendall(b"abc")
        self.assertEqual(recv_exact(s, 3), b"abc")
        self.cancel_by_reread(d, port, loglevel=10)
        self.assertTrue(closed_by_peer(s))
        fields = self.one_user_line(d, tag)
        self.assertEqual(fields[3:5], ["ok", "socks5"])
        self.assertEqual(fields[7:9], ["3", "3"])

    def test_cancel_while_a_stream_moves_in_the_kernel(self):
        # Below log level 10 full chunks of a stream are spliced; a cancel
        # must end that relay as well.
        stream = Server(endless)
        self.addCleanup(stream.close)
        port = free_port()
        d = self.start(config(port, ("rules all", "timeout 5"), loglevel=2))
        d.wait_listening(port)
        s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", stream.port))
        self.addCleanup(s.close)
        tag = client_tag(s)
        self.assertEqual(len(recv_exact(s, 4 * 1024 * 1024)), 4 * 1024 * 1024)
        self.cancel_by_reread(d, port, loglevel=2)
        # What was on its way still arrives, then the end.
        s.settimeout(WAIT)
        while s.recv(1 << 20):
            pass
        fields = self.one_user_line(d, tag)
        self.assertEqual(fields[3:5], ["ok", "socks5"])
        self.assertGreaterEqual(int(fields[7]), 4 * 1024 * 1024)

    def cancel_by_reread(self, d, port, loglevel):
        """A re-read after which the rules refuse every destination cancels
        the client's sockets while it relays."""
        d.write("tarvex.cfg", config(port, ("rules none", "timeout 5"),
                                     rules=["none deny both to * *"], loglevel=loglevel))
        d.signal(signal.SIGHUP)
        d.wait_log(r"Client changed on config rereading")


if __name__ == "__main__":
    unittest.main()
