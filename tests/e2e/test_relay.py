"""The TCP relay: half-close and the time it is given, keep-alive, byte
counts, the time-out, and a client whose sockets are cancelled while it
relays."""

import os
import re
import signal
import socket
import time
import unittest

from harness import (DaemonTest, WAIT, _proc_address, closed_by_peer, connect, free_port,
                     recv_exact, wait_until)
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


def never_reads(conn):
    """A destination that accepts and then neither reads nor closes."""
    time.sleep(3 * WAIT)


def late_word_after_eof(conn):
    """Reads to the client's end of stream, then sends one word and stays."""
    while conn.recv(65536):
        pass
    conn.sendall(b"late")
    time.sleep(3 * WAIT)


def floods_after_eof(conn):
    """Reads to the client's end of stream, then sends until the connection
    takes nothing more (bounded by the connection's time-out)."""
    while conn.recv(65536):
        pass
    block = b"f" * 65536
    while True:
        conn.sendall(block)


def tcp_timer(local, remote):
    """(timer kind, clock ticks left) of the loopback TCP socket local ->
    remote as /proc/net/tcp shows it, or None: kind 1 is a retransmission
    timer, 2 the keep-alive timer of an idle connection, 0 none."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (fields[1], fields[2]) == (_proc_address(*local), _proc_address(*remote)):
                kind, left = fields[5].split(":")
                return int(kind, 16), int(left, 16)
    return None


def idle_timer(local, remote):
    """tcp_timer of the socket once all it sent is acknowledged, when only
    the timer of an idle connection is left (None when it never is)."""
    def settled():
        timer = tcp_timer(local, remote)
        return timer if timer and timer[0] != 1 else None
    return wait_until(settled)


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

    def half_closed_relay(self, destination, via, fin, mapped_port=None):
        """(daemon, client) relaying to destination, through the SOCKS
        listener or a TcpMap (via), with fintimeout fin and no other
        time-out."""
        server = Server(destination)
        self.addCleanup(server.close)
        port, mapped = free_port(), free_port()
        extra = ("[Global]\nfintimeout %d\n[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                 "dest ips 127.0.0.1:%d\n" % (fin, mapped, server.port))
        d = self.start(config(port, ("rules all",), extra=extra, loglevel=2))
        d.wait_listening(port)
        if via == "socks":
            s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", server.port))
            self.assertEqual(reply[0], 0)
        else:
            d.wait_listening(mapped)
            s = connect(mapped)
        self.addCleanup(s.close)
        return d, s

    def test_half_closed_relay_ends_after_fintimeout(self):
        # Without a time-out of the User entry or the mapper, a destination
        # that never reads nor closes held every such client for ever.
        for via in ("socks", "tcpmap"):
            for close in ("shutdown", "close"):
                with self.subTest(via=via, client=close):
                    d, s = self.half_closed_relay(never_reads, via, fin=1)
                    tag = client_tag(s)
                    s.sendall(b"x" * 100)
                    start = time.monotonic()
                    if close == "shutdown":
                        s.shutdown(socket.SHUT_WR)
                        self.assertTrue(closed_by_peer(s, timeout=5))
                        self.assertGreater(time.monotonic() - start, 0.8)
                    else:
                        s.close()
                    d.wait_log(r"Half-closed connection idle for 1 seconds \(fintimeout\)\n",
                               timeout=5)
                    self.assertEqual(self.one_user_line(d, tag)[7:9], ["0", "100"])
                    self.assertGreater(time.monotonic() - start, 0.8)

    def test_half_closed_client_that_stops_reading_ends_after_fintimeout(self):
        # The client has closed its side and reads no more: the send to it
        # blocks once its buffers are full, and the relay ends when a send
        # has moved nothing for the fintimeout.
        for via in ("socks", "tcpmap"):
            with self.subTest(via=via):
                d, s = self.half_closed_relay(floods_after_eof, via, fin=1)
                tag = client_tag(s)
                s.shutdown(socket.SHUT_WR)
                # Each send that moves a little (the kernel's window probes)
                # may wait its second anew: about 4 s in all.
                d.wait_log(r"Half-closed connection idle for 1 seconds \(fintimeout\)\n")
                self.assertGreater(int(self.one_user_line(d, tag)[7]), 0)
                self.assertNotRegex(d.log(), r"send\(\) error")

    def test_send_to_a_client_that_has_gone_ends_the_relay(self):
        # A client that closed its socket answers what reaches it with a
        # reset: the relay ends then, not at the fintimeout.
        for via in ("socks", "tcpmap"):
            with self.subTest(via=via):
                d, s = self.half_closed_relay(late_word_after_eof, via, fin=60)
                tag = client_tag(s)
                s.sendall(b"bye")
                s.close()
                fields = self.one_user_line(d, tag)
                self.assertEqual(fields[7:9], ["4", "3"])
                self.assertRegex(d.log(), r"Connection on sock \d+ lost: ")
                self.assertNotIn("fintimeout", d.log())

    def test_keepalive_on_relayed_connections(self):
        server = Server(echo)
        self.addCleanup(server.close)
        for keepalive in (None, 7):
            with self.subTest(keepalive=keepalive):
                port = free_port()
                extra = "[Global]\nkeepalive %d\n" % keepalive if keepalive else ""
                d = self.start(config(port, ("rules all",), extra=extra, loglevel=2))
                d.wait_listening(port)
                s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", server.port))
                self.addCleanup(s.close)
                s.sendall(b"a")
                self.assertEqual(recv_exact(s, 1), b"a")
                client_side = (s.getpeername(), s.getsockname())
                far = server.peers[-1]  # the daemon's end towards the destination
                dest_side = (far, ("127.0.0.1", server.port))
                for local, remote in (client_side, dest_side):
                    timer = idle_timer(local, remote)
                    if keepalive:
                        # The first probe is due within the idle time given.
                        self.assertEqual(timer[0], 2, timer)
                        self.assertLessEqual(timer[1], keepalive * os.sysconf("SC_CLK_TCK"))
                    else:
                        self.assertEqual(timer[0], 0, timer)

    def cancel_by_reread(self, d, port, loglevel):
        """A re-read after which the rules refuse every destination cancels
        the client's sockets while it relays."""
        d.write("tarvex.cfg", config(port, ("rules none", "timeout 5"),
                                     rules=["none deny both to * *"], loglevel=loglevel))
        d.signal(signal.SIGHUP)
        d.wait_log(r"Client changed on config rereading")


if __name__ == "__main__":
    unittest.main()
