"""The TCP relay: half-close, byte counts, the time-out, and a client whose
sockets are cancelled while it relays."""

import os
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

    def test_bulk_both_ways_is_counted(self):
        d, port = self.start_daemon()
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
        # A re-read after which the rules refuse this destination cancels the
        # client's sockets while it relays.
        d.write("tarvex.cfg", config(port, ("rules none", "timeout 5"),
                                     rules=["none deny both to * *"]))
        d.signal(signal.SIGHUP)
        d.wait_log(r"Client changed on config rereading")
        self.assertTrue(closed_by_peer(s))
        fields = self.one_user_line(d, tag)
        self.assertEqual(fields[3:5], ["ok", "socks5"])
        self.assertEqual(fields[7:9], ["3", "3"])


if __name__ == "__main__":
    unittest.main()
