"""UDP port mappers end to end: socat's datagrams to a local echo and back,
directly and through dante-server as next server; one client per sender,
the time-out that only answers renew, empty and large datagrams, a full
table, and one user log line for every client however it ended."""

import os
import random
import re
import signal
import socket
import struct
import subprocess
import time
import unittest

from harness import bind_any_port, DaemonTest, WAIT, wait_until
from chain_support import RESET, Danted, FakeNextServer
from mapper_support import SilentHost, fd_count, head, settles_back, start_with_mappers
from socksutil import UdpEcho, user_log_lines


def udp_client(host="127.0.0.1", timeout=WAIT):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    bind_any_port(s, host)
    s.settimeout(timeout)
    return s


class UdpSink:
    """A destination that reads every datagram and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bind_any_port(self.sock, "127.0.0.1")
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class UdpMapperTest(DaemonTest):
    def echo(self):
        e = UdpEcho("127.0.0.1")
        self.addCleanup(e.close)
        return e

    def mapper(self, body, extra_head="", kinds=("udp",), loglevel=9):
        return start_with_mappers(self, lambda p: head(loglevel, extra_head) + body(p),
                                  list(kinds))

    def through_next_server(self, next_port):
        """(port, daemon): a UDP mapper to 127.0.0.1:9 through the SOCKS5
        next server on next_port."""
        (port,), d = self.mapper(lambda p: "[Socks]\nnext socks5 127.0.0.1:%d 0\n[UdpMap]\n"
                                 "bind 127.0.0.1:%d\nip 127.0.0.1\nnextsocks next\n"
                                 "dest ips 127.0.0.1:9\n" % (next_port, p[0]))
        return port, d

    def ask(self, sock, port, data):
        sock.sendto(data, ("127.0.0.1", port))
        return sock.recvfrom(70000)

    def socat(self, port, text):
        r = subprocess.run(["socat", "-T", "3", "-", "UDP:127.0.0.1:%d" % port],
                           input=text, capture_output=True, timeout=WAIT)
        return r.stdout

    def test_socat_directly_and_through_dante(self):
        echo = self.echo()
        (port,), d = self.mapper(lambda p: "[UdpMap:echo]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                                 "dest ips 127.0.0.1:%d\n" % (p[0], echo.port))
        self.assertEqual(self.socat(port, b"hello\n"), b"echo:hello\n", d.log())
        if Danted.missing():
            self.skipTest("danted not installed")
        dante = Danted()
        self.addCleanup(dante.stop)
        (port,), chained = self.mapper(
            lambda p: "[Socks]\nnext socks5 127.0.0.1:%d 0\n[UdpMap]\nbind 127.0.0.1:%d\n"
                      "ip 127.0.0.1\nnextsocks next\ndest ips 127.0.0.1:%d\n"
                      % (dante.port, p[0], echo.port))
        self.assertEqual(self.socat(port, b"through dante\n"), b"echo:through dante\n",
                         chained.log() + dante.log())
        dante.wait_log("udpassociate")

    def test_one_client_per_sender_and_what_datagrams_may_be(self):
        echo = self.echo()
        (port,), d = self.mapper(lambda p: "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                                 "dest ips 127.0.0.1:%d\n" % (p[0], echo.port))
        a, b = udp_client(), udp_client()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        for data in (b"one", b"two"):
            self.assertEqual(self.ask(a, port, data), (b"echo:" + data, ("127.0.0.1", port)))
        d.wait_log(r"New udp mapper client\n", count=1)
        # An empty datagram is a datagram; the largest ones pass whole.
        self.assertEqual(self.ask(b, port, b"")[0], b"echo:")
        big = os.urandom(65507 - 5)
        self.assertEqual(self.ask(b, port, big)[0], b"echo:" + big)
        self.assertEqual(self.ask(a, port, b"three")[0], b"echo:three")
        self.assertEqual(len(re.findall(r"New udp mapper client\n", d.log())), 2)

    def test_time_out_renewed_only_by_answers(self):
        echo, sink = self.echo(), UdpSink()
        self.addCleanup(sink.close)
        (answering, silent), d = self.mapper(
            lambda p: "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ntimeout 1\ndest ips 127.0.0.1:%d\n"
                      "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ntimeout 1\ndest ips 127.0.0.1:%d\n"
                      % (p[0], echo.port, p[1], sink.port), kinds=("udp", "udp"))
        talker, shouter = udp_client(), udp_client()
        self.addCleanup(talker.close)
        self.addCleanup(shouter.close)
        end = time.monotonic() + 2.6
        while time.monotonic() < end:
            self.assertEqual(self.ask(talker, answering, b"x")[0], b"echo:x")
            shouter.sendto(b"y", ("127.0.0.1", silent))
            time.sleep(0.2)
        # The sender that got answers kept its client; the one that never got
        # any lost it after a second and came back as a new client.
        talker_tag = "127.0.0.1:%d " % talker.getsockname()[1]
        self.assertFalse([l for l in user_log_lines(d) if talker_tag in l])
        d.wait_log(r"Shutdowning client by timeout\n", count=2)
        shouter_lines = [l for l in user_log_lines(d) if talker_tag not in l]
        self.assertGreaterEqual(len(shouter_lines), 2, user_log_lines(d))
        # Once the answers stop, the talker's client ends too, with one line.
        self.assertTrue(wait_until(lambda: [l for l in user_log_lines(d) if talker_tag in l]))
        self.assertEqual(len([l for l in user_log_lines(d) if talker_tag in l]), 1)

    def test_full_table_drops_only_the_new_sender(self):
        echo = self.echo()
        (port,), d = self.mapper(lambda p: "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                                 "dest ips 127.0.0.1:%d\n" % (p[0], echo.port),
                                 extra_head="maxusers 1\n")
        first, second = udp_client(), udp_client(timeout=0.5)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        self.assertEqual(self.ask(first, port, b"a")[0], b"echo:a")
        second.sendto(b"b", ("127.0.0.1", port))
        self.assertRaises(socket.timeout, second.recvfrom, 100)
        d.wait_log(r"Too many clients\n")
        self.assertEqual(self.ask(first, port, b"c")[0], b"echo:c")
        self.assertNotIn("Unknown error in UDP Mapper", d.log())

    def test_senders_it_cannot_serve(self):
        echo = self.echo()
        (port,), d = self.mapper(lambda p: "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1 127.0.0.2\n"
                                 "dest ips 127.0.0.1:%d onips 127.0.0.2\n" % (p[0], echo.port))
        # Outside the ip set, and admitted but in no group: dropped, and the
        # mapper goes on serving the others. A sender in no group is a new
        # client first, then none; both are server lines.
        made = r"server: Info: New udp mapper client\n"
        for host, line in (("127.0.0.3", r"server: Mapper Error: Client ip 127\.0\.0\.3 not allowed\n"),
                           ("127.0.0.1", made + r"[^\n]*server: Mapper Error: "
                                         r"Unknown error in UDP Mapper\n")):
            s = udp_client(host, timeout=0.5)
            self.addCleanup(s.close)
            s.sendto(b"x", ("127.0.0.1", port))
            self.assertRaises(socket.timeout, s.recvfrom, 100)
            d.wait_log(line)
        self.assertEqual(len(re.findall(made, d.log())), 1, d.log())
        served = udp_client("127.0.0.2")
        self.addCleanup(served.close)
        self.assertEqual(self.ask(served, port, b"y")[0], b"echo:y", d.log())

    def test_a_destination_the_system_will_not_send_to(self):
        # Loopback's broadcast address, which a socket without SO_BROADCAST
        # may not send to: the send fails, that client ends with its user
        # log line, and the mapper serves the next sender.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.sendto(b"x", ("127.255.255.255", 9))
            self.skipTest("this system sends to 127.255.255.255 without SO_BROADCAST")
        except PermissionError:
            pass
        finally:
            probe.close()
        echo = self.echo()
        (bcast, port), d = self.mapper(
            lambda p: "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.255.255.255:9\n"
                      "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
                      % (p[0], p[1], echo.port), kinds=("udp", "udp"))
        s = udp_client(timeout=0.5)
        self.addCleanup(s.close)
        tag = "127.0.0.1:%d " % s.getsockname()[1]
        for n in (1, 2):
            s.sendto(b"x", ("127.0.0.1", bcast))
            d.wait_log(r"Socket error: sendto\(\)1 error \S.*\. Shutdown client\n", count=n)
            self.assertTrue(wait_until(
                lambda: len([l for l in user_log_lines(d) if tag in l]) == n), d.log())
        s.settimeout(WAIT)
        self.assertEqual(self.ask(s, port, b"y")[0], b"echo:y")

    def test_a_flood_of_refused_senders_is_summed_up(self):
        echo = self.echo()
        (port,), d = self.mapper(lambda p: "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                                 "dest ips 127.0.0.1:%d\n" % (p[0], echo.port))
        shown_rx = re.compile(r"Client ip 127\.0\.0\.3 not allowed\n")
        summed_rx = re.compile(r"Process Error: (\d+) more clients refused\n")

        def accounted():
            log = d.log()
            return len(shown_rx.findall(log)), sum(int(n) for n in summed_rx.findall(log))
        # Each datagram from another source port, as a sender that varies
        # its port sends them; few enough that none is dropped on the way.
        flood = 60
        started = time.monotonic()
        for _ in range(flood):
            s = udp_client("127.0.0.3")
            s.sendto(b"x", ("127.0.0.1", port))
            s.close()
        elapsed = time.monotonic() - started
        # The summary comes once its second is over, with no datagram after.
        self.assertTrue(wait_until(lambda: sum(accounted()) == flood), (accounted(), d.log()))
        shown, summed = accounted()
        self.assertLessEqual(shown, 5 * (int(elapsed) + 2))
        self.assertGreater(summed, 0)
        served = udp_client()
        self.addCleanup(served.close)
        self.assertEqual(self.ask(served, port, b"y")[0], b"echo:y", d.log())

    def test_reread_while_a_sender_waits_for_its_next_server(self):
        silent = SilentHost()
        self.addCleanup(silent.close)
        port, d = self.through_next_server(silent.port)
        s = udp_client()
        self.addCleanup(s.close)
        s.sendto(b"x", ("127.0.0.1", port))
        d.wait_log(r"Connecting to socks server at 127\.0\.0\.1:%d\n" % silent.port)
        # The mapper is stuck in the connect (no timeout); the stop cancels it.
        started = time.monotonic()
        d.signal(signal.SIGHUP)
        d.wait_log(r"Shutdown completed\. rc 0\n")
        d.wait_log(r"Mapper udp thread", count=2)
        self.assertLess(time.monotonic() - started, 3)

    def test_what_comes_on_the_next_servers_connection(self):
        # A next server that grants the association, then closes or resets
        # its TCP connection: the sender's client ends with the line for it
        # and its user log line, and the sender's next datagram makes a new
        # client. Bytes it sends there end nothing.
        relay = UdpSink()
        self.addCleanup(relay.close)
        granted = b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", relay.port)
        cases = (("closed", [(3, False, b"\x05\x00"), (10, False, granted)],
                  r"Info: The peer broke the connection\n"),
                 ("reset", [(3, False, b"\x05\x00"), (10, False, granted), (0, True, RESET)],
                  r"Socket error: recv\(\) error Connection reset by peer\n"),
                 # Bytes on the connection are thrown away; the client goes on.
                 ("bytes", [(3, False, b"\x05\x00"), (10, False, granted), (0, True, b"noise")],
                  None))
        for name, script, line in cases:
            with self.subTest(name):
                fake = FakeNextServer(script, echo=line is None)
                self.addCleanup(fake.close)
                port, d = self.through_next_server(fake.port)
                s = udp_client()
                self.addCleanup(s.close)
                tag = "127.0.0.1:%d " % s.getsockname()[1]
                if line is None:
                    s.sendto(b"x", ("127.0.0.1", port))
                    d.wait_log(r"Something at tcp socket \d+\n")
                    s.sendto(b"y", ("127.0.0.1", port))
                    d.wait_log(r"Sending UDP 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:9\n", count=2)
                    self.assertEqual(len(re.findall(r"New udp mapper client", d.log())), 1)
                    self.assertNotIn(tag, d.read("user.log"))
                    continue
                for made in (1, 2):
                    s.sendto(b"x", ("127.0.0.1", port))
                    d.wait_log(line, count=made)
                    self.assertTrue(wait_until(
                        lambda: len([l for l in user_log_lines(d) if tag in l]) == made), d.log())
                self.assertEqual(fake.accepted, 2)
                self.assertIsNone(d.proc.poll())

    def test_randomized_senders(self):
        rng = random.Random(99)
        echo = self.echo()
        (port,), d = self.mapper(lambda p: "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                                 "timeout 1\ndest ips 127.0.0.1:%d\n" % (p[0], echo.port),
                                 extra_head="maxusers 8\n")
        time.sleep(0.2)
        fds = fd_count(d.proc.pid)
        senders = [udp_client() for _ in range(12)]
        for s in senders:
            self.addCleanup(s.close)
        for _ in range(400):
            size = rng.choice([0, 1, rng.randrange(2000), rng.randrange(65507)])
            rng.choice(senders).sendto(os.urandom(size), ("127.0.0.1", port))
        self.assertIsNone(d.proc.poll())
        probe = udp_client()
        self.addCleanup(probe.close)
        self.assertTrue(wait_until(lambda: self._answers(probe, port), WAIT), d.log()[-3000:])
        # Once every client has timed out, their sockets are gone.
        settles_back(self, d, fds + 1)

    def _answers(self, sock, port):
        sock.settimeout(0.3)
        try:
            return self.ask(sock, port, b"still there")[0] == b"echo:still there"
        except socket.timeout:
            return False


if __name__ == "__main__":
    unittest.main()
