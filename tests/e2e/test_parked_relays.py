"""Idle relays without a thread of their own (parkidle), and the bound on the
idle threads a burst of clients leaves behind."""

import os
import queue
import re
import socket
import time

from controlutil import ControlTest
from harness import WAIT, DaemonTest, closed_by_peer, connect, free_port, recv_exact, wait_until
from socksutil import Server, answer_after_eof, client_tag, config, connect_from, echo, \
    ipv4_request, read_socks5_reply, socks5_greet, user_log_fields

# How many idle threads a set of waiting threads keeps (platform/thread.h).
IDLE_THREAD_LIMIT = 32
PARKED = 12


def threads(d):
    return len(os.listdir("/proc/%d/task" % d.proc.pid))


def open_relay(port, dest_port, source="127.0.0.1"):
    s = connect_from(source, port) if source != "127.0.0.1" else connect(port)
    assert socks5_greet(s) == b"\x05\x00"
    s.sendall(ipv4_request(1, "127.0.0.1", dest_port))
    assert read_socks5_reply(s)[0] == 0
    return s


def echoes(s, payload):
    s.sendall(payload)
    return recv_exact(s, len(payload)) == payload


class Parked(ControlTest):
    """Relays idle for parkidle give their threads back and go on as before."""

    def setUp(self):
        self.socks, self.tcp_map = free_port(), free_port()
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)
        # 127.0.0.2 has a short time-out of its own, longer than parkidle;
        # 127.0.0.3 loses its rights in a re-read.
        rest = ("[User:short]\nip 127.0.0.2\nauth 0\ntimeout 3\ndefrule allow\n"
                "[User:third]\nip 127.0.0.3\nauth 0\ndefrule allow\n"
                "[User:local]\nip 127.0.0.0/8\nauth 0\ntimeout 600\ndefrule allow\n"
                "[TcpMap:t]\nbind 127.0.0.1:%d\nip 127.0.0.0/8\ndest ips 127.0.0.1:%d\n"
                % (self.tcp_map, self.echo.port))
        self.d = self.start_control(socks_port=self.socks, extra_global="parkidle 1\n", rest=rest,
                                    loglevel=5)

    def park(self, count, dest_port, source="127.0.0.1", each=None, opener=None):
        """count relays, each used once (each(), when given, runs after every
        one) and then parked: the daemon's threads no longer grow with them."""
        base = threads(self.d)
        relays = []
        for _ in range(count):
            s = opener() if opener else open_relay(self.socks, dest_port, source)
            self.addCleanup(s.close)
            self.assertTrue(echoes(s, b"ping") if each is None else each(s))
            relays.append(s)
        if not wait_until(lambda: threads(self.d) < base + count // 2, WAIT + 5):
            self.fail("%d idle relays hold %d threads (%d before)"
                      % (count, threads(self.d), base))
        return relays

    def test_parked_relays_go_on_where_they_stopped(self):
        relays = self.park(PARKED, self.echo.port)
        # A byte from the client resumes a relay; a large transfer moves
        # byte for byte both ways, and the relay parks again afterwards.
        payload = os.urandom(300000)
        for s in relays[:3]:
            self.assertTrue(echoes(s, payload))
        self.assertTrue(echoes(relays[0], b"x"))
        # LIST shows every parked client; KILL reaches one.
        rc, out, err = self.ctl(self.d, "list")
        self.assertEqual(rc, 0, err)
        ids = {int(m.group(2)): m.group(1) for m in re.finditer(
            r" (\d+) : socks '-' 127\.0\.0\.1:(\d+) -> 127\.0\.0\.1:%d\n" % self.echo.port, out)}
        self.assertEqual(set(ids), {s.getsockname()[1] for s in relays}, out)
        victim = relays[5]
        rc, out, err = self.ctl(self.d, "kill", ids[victim.getsockname()[1]])
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        self.assertTrue(closed_by_peer(victim))
        self.assertEqual(user_log_fields(self.d, client_tag(victim))[7:9], ["4", "4"])
        # The user log line of a relay that ended after parking counts
        # every byte, each way.
        for s, n in ((relays[0], 4 + len(payload) + 1), (relays[1], 4 + len(payload))):
            tag = client_tag(s)
            s.close()
            fields = user_log_fields(self.d, tag)
            self.assertEqual(fields[3:5] + fields[7:9], ["ok", "socks5", str(n), str(n)])

    def test_a_parked_relay_wakes_for_the_destination_and_half_closes(self):
        # A destination that speaks first wakes a parked relay too.
        conns = queue.Queue()

        def hold(conn):
            conns.put(conn)
            conn.settimeout(WAIT * 3)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        server = Server(hold)
        self.addCleanup(server.close)
        peers = []
        relays = self.park(PARKED, server.port, each=lambda s: peers.append(conns.get(timeout=WAIT))
                           is None)
        for s, far in zip(relays[:3], peers):
            far.sendall(b"from the destination")
            self.assertEqual(recv_exact(s, 20), b"from the destination")
        # A half-close of a parked relay is passed on; the other way goes on
        # until the destination has answered and closed.
        late = Server(answer_after_eof)
        self.addCleanup(late.close)
        h = self.park(PARKED, late.port, each=lambda s: True)[0]
        h.sendall(b"question")
        h.shutdown(socket.SHUT_WR)
        h.settimeout(WAIT)
        got = b""
        while chunk := h.recv(65536):
            got += chunk
        self.assertEqual(got, b"got 8 bytes")
        fields = user_log_fields(self.d, client_tag(h))
        self.assertEqual(fields[7:9], [str(len(got)), "8"])

    def test_the_time_out_ends_a_parked_relay(self):
        started = time.monotonic()
        s = open_relay(self.socks, self.echo.port, "127.0.0.2")
        self.addCleanup(s.close)
        self.assertTrue(echoes(s, b"ping"))
        self.park(PARKED, self.echo.port)
        self.assertTrue(closed_by_peer(s, WAIT + 5))
        # The idle clock ran on while the relay was parked: 3 seconds after
        # its last byte, never before.
        self.assertGreaterEqual(time.monotonic() - started, 2.9)
        self.d.wait_log(r"<127\.0\.0\.2:%d>: .*timeout waiting data for/from client"
                        % s.getsockname()[1])
        self.assertEqual(user_log_fields(self.d, client_tag(s))[7:9], ["4", "4"])

    def test_parked_tcpmap_relays_go_on(self):
        relays = self.park(PARKED, None, opener=lambda: connect(self.tcp_map))
        payload = os.urandom(200000)
        self.assertTrue(echoes(relays[0], payload))
        tag = client_tag(relays[0])
        relays[0].close()
        fields = user_log_fields(self.d, tag)
        self.assertEqual(fields[3:5] + fields[7:9], ["ok", "tcpmap"] + [str(4 + len(payload))] * 2)

    def test_a_reread_checks_parked_clients(self):
        cut = open_relay(self.socks, self.echo.port, "127.0.0.3")
        self.addCleanup(cut.close)
        self.assertTrue(echoes(cut, b"ping"))
        kept = self.park(PARKED, self.echo.port)
        self.d.write("tarvex.cfg", self.d.read("tarvex.cfg").replace(
            "ip 127.0.0.3\nauth 0\ndefrule allow", "ip 127.0.0.3\nauth 0\ndefrule deny"))
        rc, out, err = self.ctl(self.d, "reread")
        self.assertEqual(rc, 0, err)
        self.assertTrue(closed_by_peer(cut))
        self.d.wait_log(r"<127\.0\.0\.3:%d>: .*Client changed on config rereading"
                        % cut.getsockname()[1])
        self.assertTrue(echoes(kept[0], b"still here"))


class IdleThreads(DaemonTest):
    def test_a_burst_leaves_a_bounded_number_of_idle_threads(self):
        echo_server = Server(echo)
        self.addCleanup(echo_server.close)
        port = free_port()
        d = self.start(config(port, loglevel=2))
        d.wait_listening(port)
        base = threads(d)
        burst = [open_relay(port, echo_server.port) for _ in range(150)]
        self.assertGreater(threads(d), 150)
        for s in burst:
            s.close()
        # They go as they come back, not after their idle life of seconds.
        bound = base + IDLE_THREAD_LIMIT + 2
        self.assertTrue(wait_until(lambda: threads(d) <= bound, 4.0),
                        "%d threads after the burst (%d before)" % (threads(d), base))
