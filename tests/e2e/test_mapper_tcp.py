"""TCP port mappers end to end: curl through a mapper, the ring of
destinations (fail-over, roundfrom next and last), the mapper's login
exchange with the probe and raw clients, chaining through real next
servers, the limits and the refusals, and a re-read that restarts every
mapper."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (BUILD_DIR, EXAMPLE_MODULE, SOURCE_DIR, DaemonTest, WAIT, closed_by_peer,
                     connect, free_port, ran_out_of_ports, recv_exact, skip_for_ports,
                     skip_if_curl_ran_out_of_ports, wait_until)
from chain_support import Danted, Microsocks, Tinyproxy
from controlutil import listening
from mapper_support import (NamedServer, SilentHost, fd_count, head, settles_back,
                            start_with_mappers)
from socks_login_common import client_from, password_request
from socksutil import (Server, UdpEcho, digest_b64, echo, file_web_server, refused_port,
                       user_log_lines)

PROBE = os.path.join(BUILD_DIR, "bin", "test")
SAMPLE = os.path.join(SOURCE_DIR, "examples", "tarvex.cfg")


def probe(port, user, password):
    p = subprocess.run([PROBE, "127.0.0.1", str(port), user, password], capture_output=True,
                       text=True, timeout=WAIT)
    if p.returncode != 0 and ran_out_of_ports(p.stdout):
        skip_for_ports("the probe's connect")
    return p.returncode, p.stdout


class TcpMapperTest(DaemonTest):
    def server(self, name):
        s = NamedServer(name)
        self.addCleanup(s.close)
        return s

    def echo_server(self):
        s = Server(echo)
        self.addCleanup(s.close)
        return s

    def mapper(self, body, extra_head="", loglevel=9, kinds=("tcp",)):
        """A daemon with mapper sections made by body(ports)."""
        return start_with_mappers(self, lambda ports: head(loglevel, extra_head) + body(ports),
                                  list(kinds))

    def names_seen(self, port, n):
        seen = []
        for _ in range(n):
            with connect(port) as c:
                seen.append(recv_exact(c, 1).decode())
        return "".join(seen)

    def test_curl_fetches_large_files_whole(self):
        payload = os.urandom(12 * 1024 * 1024 + 321)
        web_port = file_web_server(self, "big.bin", payload)
        (port,), d = self.mapper(lambda p: "[TcpMap:web]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                                 "dest ips 127.0.0.1:%d\n" % (p[0], web_port),
                                 loglevel=9)
        url = "http://127.0.0.1:%d/big.bin" % port
        curls = [subprocess.Popen(["curl", "-v", "-sS", "--max-time", "30", "-o", "-", url],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(3)]
        want = hashlib.sha256(payload).hexdigest()
        for c in curls:
            out, err = c.communicate(timeout=40)
            skip_if_curl_ran_out_of_ports(c.returncode, err, d)
            self.assertEqual(c.returncode, 0, err + d.log().encode())
            self.assertEqual(hashlib.sha256(out).hexdigest(), want)
        lines = wait_until(lambda: [l.split() for l in user_log_lines(d) if " tcpmap " in l]
                           if len(user_log_lines(d)) >= 3 else None)
        self.assertEqual(len(lines), 3, user_log_lines(d))
        for f in lines:
            self.assertEqual(f[3:6], ["ok", "tcpmap", "-"])
            self.assertGreater(int(f[7]), len(payload))

    def test_fail_over_round_robin_and_last(self):
        a, b, c = self.server("A"), self.server("B"), self.server("C")
        dead, silent = refused_port(), SilentHost()
        self.addCleanup(silent.close)
        rings = ("127.0.0.1:%d bad..name:80 127.0.0.1:%d" % (dead, a.port),
                 "127.0.0.1:%d 127.0.0.1:%d 127.0.0.1:%d roundfrom next" % (a.port, b.port, c.port),
                 "127.0.0.1:%d 127.0.0.1:%d 127.0.0.1:%d roundfrom last" % (a.port, b.port, c.port),
                 "127.0.0.1:%d 127.0.0.1:%d\ntimeout 1" % (silent.port, a.port))
        ports, d = self.mapper(
            lambda p: "".join("[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips %s\n"
                              % (port, ring) for port, ring in zip(p, rings)),
            kinds=("tcp",) * 4)
        failover, roundrobin, last, past_silent = ports
        # Without roundfrom every client tries the hosts in file order.
        self.assertEqual(self.names_seen(failover, 2), "AA")
        d.wait_log(r"Failed to connect to 127\.0\.0\.1:%d\n" % dead, count=2)
        d.wait_log(r"Dest bad\.\.name:80 is invalid\n", count=2)
        # A host that drops the attempts costs each client one time-out.
        started = time.monotonic()
        self.assertEqual(self.names_seen(past_silent, 2), "AA")
        self.assertLess(time.monotonic() - started, 2 * 1 + 3)
        d.wait_log(r"Failed to connect to 127\.0\.0\.1:%d\n" % silent.port, count=2)
        self.assertEqual(self.names_seen(roundrobin, 4), "ABCA")
        self.assertEqual(self.names_seen(last, 2), "AA")
        a.close()  # from now on the ring starts past A, at the host that worked last
        self.assertEqual(self.names_seen(last, 2), "BB")

    def test_login_exchange_with_the_probe_and_raw_clients(self):
        echo_server = self.echo_server()
        web = self.server("W")
        (port,), d = self.mapper(
            lambda p: "[Logins]\nalice alice %s\nbob bob %s\n"
                      "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\nauth 2\ntimeout 5\nlogins bob\n"
                      "dest ips 127.0.0.1:%d onlogin alice\ndest ips 127.0.0.1:%d\n"
                      % (digest_b64("secret"), digest_b64("other"), p[0], echo_server.port,
                         web.port), loglevel=10)
        rc, out = probe(port, "alice", "secret")
        self.assertEqual(rc, 0, out + d.log())
        self.assertTrue(out.endswith("Auth response: \n01 00 \nAuth passed\n"), out)
        rc, out = probe(port, "alice", "wrong")
        self.assertEqual(rc, 1, out)
        self.assertTrue(out.endswith("01 01 \nFailed: login refused (status 1)\n"), out)
        d.wait_log(r"Username/Password Authentication failed\n")
        # After the login the client's bytes reach its login's group; other
        # logins get the group without onlogin.
        for user, password, reply in (("alice", "secret", b"ping"), ("bob", "other", b"W")):
            with connect(port) as s:
                s.sendall(b"\x01\x01\x02")
                self.assertEqual(recv_exact(s, 2), b"\x01\x02")
                s.sendall(password_request(user, password))
                self.assertEqual(recv_exact(s, 2), b"\x01\x00", d.log())
                s.sendall(b"ping")
                self.assertEqual(recv_exact(s, len(reply)), reply)
        # A client that sends its login and its first data without waiting
        # for the answers loses nothing.
        with connect(port) as s:
            s.sendall(b"\x01\x01\x02" + password_request("alice", "secret") + b"pipelined")
            self.assertEqual(recv_exact(s, 4 + 9), b"\x01\x02\x01\x00pipelined")
        with connect(port) as s:
            s.sendall(b"\x01\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x01\xff")
            self.assertTrue(closed_by_peer(s))
        d.wait_log(r"No acceptable auth method found\n")
        users = wait_until(lambda: [l.split()[5] for l in user_log_lines(d) if " ok " in l]
                           if len([l for l in user_log_lines(d) if " ok " in l]) >= 4 else None)
        self.assertEqual(sorted(users), ["alice", "alice", "alice", "bob"])

    @unittest.skipUnless(os.path.exists(EXAMPLE_MODULE), "example module not built")
    def test_an_auth_module_reads_its_own_exchange(self):
        echo_server = self.echo_server()
        (port,), d = self.mapper(
            lambda p: "[Auth]\n130 %s 2 3 4\n"
                      "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\nauth 130\ntimeout 5\n"
                      "dest ips 127.0.0.1:%d\n" % (EXAMPLE_MODULE, p[0], echo_server.port))
        # The module's token sent with the greeting is the module's to read,
        # and what follows it the destination's.
        with connect(port) as s:
            s.sendall(b"\x01\x01\x82EXAMPLE!ping")
            self.assertEqual(recv_exact(s, 7), b"\x01\x82\x00ping", d.log())
        with connect(port) as s:
            s.sendall(b"\x01\x01\x82example!")
            self.assertEqual(recv_exact(s, 3), b"\x01\x82\x01", d.log())
            self.assertTrue(closed_by_peer(s))
        d.wait_log(r"External Authentication failed\n")

    def test_chained_through_next_servers(self):
        echo_server = self.echo_server()
        peers = [("dante socks5", Danted, {}, "socks5", "0", ""),
                 ("microsocks with login", Microsocks, {"user": "relay", "password": "pw"},
                  "socks5", "2", "relay pw"),
                 ("tinyproxy", Tinyproxy, {}, "httpproxy", "0", "")]
        for name, cls, args, kind, methods, creds in peers:
            with self.subTest(name):
                if cls.missing():
                    self.skipTest("%s not installed" % cls.binary)
                peer = cls(**args)
                self.addCleanup(peer.stop)
                (port,), d = self.mapper(
                    lambda p: "[Socks]\nnext %s 127.0.0.1:%d %s %s\n"
                              "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\nnextsocks next\n"
                              "dest ips 127.0.0.1:%d\n"
                              % (kind, peer.port, methods, creds, p[0], echo_server.port))
                with connect(port) as s:
                    s.sendall(b"through the chain")
                    self.assertEqual(recv_exact(s, 17), b"through the chain", d.log())
                d.wait_log(r"Connecting to socks server at 127\.0\.0\.1:%d\n" % peer.port)
                d.stop()

    def test_limits_and_refusals(self):
        echo_server = self.echo_server()
        ports, d = self.mapper(
            lambda p: "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
                      "[TcpMap]\nbind 127.0.0.1:%d\nip 10.0.0.0/8\ndest ips 127.0.0.1:%d\n"
                      "[TcpMap]\nbind 127.0.0.1:%d\ndest ips 127.0.0.1:%d\n"
                      "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:1 "
                      "onips 10.0.0.0/8\n"
                      "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest onips 127.0.0.1\n"
                      "[TcpMap]\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
                      % (p[0], echo_server.port, p[1], echo_server.port, p[2], echo_server.port,
                         p[3], p[4], echo_server.port),
            extra_head="maxusers 2\n", kinds=("tcp",) * 5)
        served, outside, no_ip, no_group, empty_group = ports
        d.wait_log(r"Can't open mapped socket at 0\.0\.0\.0:0\n")
        # Refused before a byte is read: outside the ip set, or no ip line.
        for port in (outside, no_ip):
            with connect(port) as s:
                self.assertTrue(closed_by_peer(s))
        d.wait_log(r"Client ip 127\.0\.0\.1 not allowed\n", count=2)
        with connect(no_group) as s:
            s.sendall(b"x")
            self.assertTrue(closed_by_peer(s))
        d.wait_log(r"Failed select dest\n")
        with connect(empty_group) as s:
            self.assertTrue(closed_by_peer(s))
        d.wait_log(r"Failed to connect to dest\n")
        # maxusers counts every mapper's clients together.
        first, second = connect(served), connect(served)
        for s in (first, second):
            s.sendall(b"hi")
            self.assertEqual(recv_exact(s, 2), b"hi")
        with connect(served) as third:
            self.assertTrue(closed_by_peer(third))
        d.wait_log(r"Too many clients\n")
        d.wait_log(r"Can't register client, so close it\n")
        first.close()
        # Two clients without a destination and the first one have ended.
        d.wait_log(r"Doing shutdown\n", count=3)
        with connect(served) as again:
            again.sendall(b"ok")
            self.assertEqual(recv_exact(again, 2), b"ok", d.log())
        second.close()

    def test_a_flood_of_refused_clients_is_summed_up(self):
        echo_server = self.echo_server()
        (outside, full), d = self.mapper(
            lambda p: "[TcpMap]\nbind 127.0.0.1:%d\nip 10.0.0.0/8\ndest ips 127.0.0.1:%d\n"
                      "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
                      % (p[0], echo_server.port, p[1], echo_server.port),
            extra_head="maxusers 1\n", kinds=("tcp", "tcp"))
        held = connect(full)
        self.addCleanup(held.close)
        held.sendall(b"hi")
        self.assertEqual(recv_exact(held, 2), b"hi")
        summed_rx = re.compile(r"Process Error: (\d+) more clients refused\n")
        flood = 40
        started = time.monotonic()
        for port in (outside, full):
            for _ in range(flood):
                with connect(port) as s:
                    self.assertTrue(closed_by_peer(s))
        elapsed = time.monotonic() - started
        # Each mapper sums up its own; the summary comes once its second is
        # over, with no client after it.
        shown = lambda: (len(re.findall(r"Client ip 127\.0\.0\.1 not allowed\n", d.log())) +
                         len(re.findall(r"Too many clients\n", d.log())))
        accounted = lambda: shown() + sum(int(n) for n in summed_rx.findall(d.log()))
        self.assertTrue(wait_until(lambda: accounted() == 2 * flood), (accounted(), d.log()))
        self.assertLessEqual(shown(), 2 * 5 * (int(elapsed) + 2))
        self.assertGreater(sum(int(n) for n in summed_rx.findall(d.log())), 0)
        self.assertEqual(len(re.findall(r"Too many clients\n", d.log())),
                         len(re.findall(r"Can't register client, so close it\n", d.log())))
        self.assertEqual(len(re.findall(r"Starting new mapper client", d.log())),
                         1 + len(re.findall(r"Too many clients\n", d.log())))
        held.sendall(b"ok")
        self.assertEqual(recv_exact(held, 2), b"ok")

    def test_maxusers_counts_socks_and_mapper_clients_together(self):
        echo_server = self.echo_server()
        (socks_port, port), d = start_with_mappers(
            self, lambda p: "[Global]\nbind 127.0.0.1:%d\nmaxusers 2\nlogfile tarvex.log\n"
                            "loglevel 9\n[User]\nip 127.0.0.1\ndefrule allow\n"
                            "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
                            % (p[0], p[1], echo_server.port), ["tcp", "tcp"], mappers=1)
        # Connected as soon as the listener is up, without a test connection
        # that would count as a client for a while.
        socks_client = client_from("127.0.0.1", socks_port)
        self.addCleanup(socks_client.close)
        # It counts once it is entered, which its start line tells; on a
        # loaded machine that may come after the mapper client's echo.
        d.wait_log(r"Starting new client \(1 of 2 max\)")
        mapper_client = connect(port)
        self.addCleanup(mapper_client.close)
        mapper_client.sendall(b"hi")
        self.assertEqual(recv_exact(mapper_client, 2), b"hi")
        for third in (port, socks_port):
            with connect(third) as s:
                self.assertTrue(closed_by_peer(s))
        d.wait_log(r"Too many clients\n", count=2)

    def test_reread_stops_and_restarts_every_mapper(self):
        echo_server, udp_echo = self.echo_server(), UdpEcho("127.0.0.1")
        self.addCleanup(udp_echo.close)
        (tcp, udp), d = self.mapper(
            lambda p: "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
                      "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
                      % (p[0], echo_server.port, p[1], udp_echo.port), kinds=("tcp", "udp"))
        held = connect(tcp)
        self.addCleanup(held.close)
        held.sendall(b"before")
        self.assertEqual(recv_exact(held, 6), b"before")
        # UDP clients still running at the re-read hold the mapper's port
        # until they have ended; the new mapper must find it free all the same.
        senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
        for u in senders:
            self.addCleanup(u.close)
            u.settimeout(WAIT)
            u.sendto(b"before", ("127.0.0.1", udp))
            self.assertEqual(u.recvfrom(100)[0], b"echo:before")
        d.signal(signal.SIGHUP)
        d.wait_log(r"Shutdowning thread \d+ with sock \d+\n", count=2)
        d.wait_log(r"Shutdown completed\. rc 0\n", count=2)
        d.wait_log(r"Mapper (tcp|udp) thread", count=4)
        self.assertNotIn("Can't open mapped socket", d.log())
        self.assertTrue(closed_by_peer(held), "every re-read cuts the mapper clients")
        with connect(tcp) as s:
            s.sendall(b"after")
            self.assertEqual(recv_exact(s, 5), b"after")
        senders[0].sendto(b"after", ("127.0.0.1", udp))
        self.assertEqual(senders[0].recvfrom(100)[0], b"echo:after")
        # The cut clients wrote their one user log line each.
        wait_until(lambda: len(user_log_lines(d)) >= 2 + 8)
        self.assertEqual(len([l for l in user_log_lines(d) if " tcpmap " in l]), 2,
                         user_log_lines(d))
        self.assertEqual(len([l for l in user_log_lines(d) if " udpmap " in l]), 8,
                         user_log_lines(d))


class SampleMappersTest(DaemonTest):
    def test_sample_mappers_forward_once_switched_on(self):
        """The commented TcpMap and UdpMap of the sample, switched on and
        re-read, forward as their comments say (on ports of the test's own)."""
        with open(SAMPLE) as f:
            sample = f.read()
        web = [NamedServer("1"), NamedServer("2")]
        udp_echo = UdpEcho("127.0.0.1")
        for s in web + [udp_echo]:
            self.addCleanup(s.close)
        socks_port, tcp_port = free_port(), free_port()
        udp_port = free_port(socket.SOCK_DGRAM)
        ports = {"1080": socks_port, "8080": tcp_port, "8081": web[0].port, "8082": web[1].port,
                 "5353": udp_port, "5354": udp_echo.port}

        def local(text):
            for old, new in ports.items():
                text = text.replace("127.0.0.1:%s\n" % old, "127.0.0.1:%d\n" % new)
                text = text.replace("127.0.0.1:%s " % old, "127.0.0.1:%d " % new)
            return text

        switched_on = "".join(
            (line[1:] if len(line) > 1 and line[0] == ";" and line[1] not in " ;-" else line)
            + "\n" for line in sample.splitlines())
        self.assertIn("[TcpMap:web]", switched_on)
        d = self.start(local(sample))
        d.wait_listening(socks_port)
        d.write("tarvex.cfg", local(switched_on))
        d.signal(signal.SIGHUP)
        d.wait_log(r"starting mapper thread for 127\.0\.0\.1:%d\n" % udp_port)
        # Seen listening without a connection: a probing client would take
        # a turn of the ring whenever its thread came to it, before or
        # between the clients below.
        if not wait_until(lambda: listening(tcp_port)):
            raise AssertionError("the TcpMap never listened; log:\n%s" % d.log())
        # Round robin, from the first destination.
        self.assertEqual(self.names_from(tcp_port, 3), "121")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(0.5)

        def answered():
            u.sendto(b"hello", ("127.0.0.1", udp_port))
            try:
                return u.recvfrom(100)[0]
            except socket.timeout:
                return None
        self.assertEqual(wait_until(answered), b"echo:hello", d.log())

    def names_from(self, port, n):
        names = ""
        for _ in range(n):
            with connect(port) as c:
                names += recv_exact(c, 1).decode()
        return names


class DestinationNameTest(DaemonTest):
    LOOKUP_LIMIT = 5.0  # seconds a name lookup may take in the daemon

    def test_names_resolved_and_a_silent_resolver_passed_over(self):
        named, fallback = NamedServer("N"), NamedServer("F")
        for s in (named, fallback):
            self.addCleanup(s.close)
        (port,), d = start_with_mappers(
            self, lambda p: head(9) + "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
                            "dest ips dest.example:%d 127.0.0.1:%d\n"
                            % (p[0], named.port, fallback.port), ["tcp"],
            env={"LD_PRELOAD": os.path.join(BUILD_DIR, "tests", "fake_resolver.so"),
                 "TARVEX_FAKE_HOSTS": "127.0.0.1=dest.example",
                 "TARVEX_FAKE_HANG": "silent",  # in the daemon's folder
                 "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
        with connect(port) as c:
            self.assertEqual(recv_exact(c, 1), b"N", d.log())
        # A resolver that has gone silent costs the client one lookup limit,
        # then the next host serves it.
        open(d.path("silent"), "w").close()
        started = time.monotonic()
        with connect(port, timeout=self.LOOKUP_LIMIT * 3) as c:
            self.assertEqual(recv_exact(c, 1), b"F", d.log())
        self.assertLess(time.monotonic() - started, self.LOOKUP_LIMIT + 3)
        d.wait_log(r"Dest dest\.example:%d is invalid\n" % named.port)


class MapperCheckTest(unittest.TestCase):
    def test_check_warns_about_mappers_that_cannot_serve(self):
        folder = tempfile.mkdtemp(prefix="tarvex-check-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "tarvex.cfg")
        with open(path, "w") as f:
            f.write("[Global]\nbind 0\n[Socks]\nh4 socks4 127.0.0.1:1080 0\n"
                    "[TcpMap]\ndest ips a:1\n"
                    "[TcpMap]\nbind 9000\nip *\nauth 2\ndest onips 10.0.0.0/8\n"
                    "[UdpMap]\nbind 9001\nip *\nnextsocks h4\ndest ips a:1\n"
                    "[TcpMap]\nbind 9002\nip *\ntimeout 5\ndest ips a:1 b:1\nnextsocks h4\n"
                    "sendproxy v2\n"
                    "[TcpMap]\nbind 9003\nip *\ndest ips a:1\ndest ips a:1 b:1\n")
        r = subprocess.run([os.path.join(BUILD_DIR, "tools", "tarvex-check"), path],
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Each warning follows the file and line of its mapper's header.
        warnings = [l[l.index("warning: "):] for l in r.stderr.splitlines() if "warning: " in l]
        self.assertEqual(warnings, [
            "warning: TcpMap 0.0.0.0:0: no bind port, the mapper is not started",
            "warning: TcpMap 0.0.0.0:0: no ip line, the mapper admits no client",
            "warning: TcpMap 0.0.0.0:9000: a dest line without ips, its clients are closed",
            "warning: TcpMap 0.0.0.0:9000: auth without timeout, a client may spend 30 seconds in "
            "the login and waits without limit after it",
            "warning: TcpMap 0.0.0.0:9000: auth 2 without logins or extpasswordauth, every login "
            "is refused",
            "warning: UdpMap 0.0.0.0:9001: no timeout, every sender keeps its client until the "
            "next re-read",
            "warning: UdpMap 0.0.0.0:9001: nextsocks is not a socks5 server, no datagram can pass",
            "warning: TcpMap 0.0.0.0:9002: sendproxy with nextsocks, no PROXY header is sent (it "
            "would reach the next server, not the destination)",
            "warning: TcpMap 0.0.0.0:9003: several destinations without timeout, a host that "
            "drops connection attempts holds each client for the system's connect time before "
            "the next is tried",
        ])


class BadInputTest(DaemonTest):
    """Every misbehaving client and destination gets an answer or a closed
    connection within the time-out, and leaves nothing behind."""

    TIMEOUT = 2

    def test_misbehaving_clients_and_destinations(self):
        echo_server = Server(echo)
        self.addCleanup(echo_server.close)

        def accept_and_close(conn):
            pass

        def reset(conn):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")

        def silent(conn):
            conn.recv(65536)
            time.sleep(WAIT)

        dests = [Server(h) for h in (accept_and_close, reset, silent)] + [SilentHost()]
        for s in dests:
            self.addCleanup(s.close)
        cfg = ("[Logins]\nalice alice %s\n"
               "[TcpMap]\nbind 127.0.0.1:%%d\nip 127.0.0.1\nauth 2\nlogins alice\ntimeout %d\n"
               "dest ips 127.0.0.1:%d\n" % (digest_b64("secret"), self.TIMEOUT, echo_server.port))
        cfg += "".join("[TcpMap]\nbind 127.0.0.1:%%d\nip 127.0.0.1\ntimeout %d\ndest ips "
                       "127.0.0.1:%d\n" % (self.TIMEOUT, s.port) for s in dests)
        ports, d = start_with_mappers(self, lambda p: head(9) + cfg % tuple(p), ["tcp"] * 5)
        auth_port, closing, resetting, silent_port, unreachable = ports
        hello = b"\x01\x01\x02"
        clients = [
            # name, port, bytes sent, bytes sent after the method choice was
            # read (or None), what comes back before the close
            ("garbage", auth_port, b"\x99garbage", None, b""),
            ("truncated greeting", auth_port, b"\x01", None, b""),
            ("greeting short of its methods", auth_port, b"\x01\x05\x02", None, b"\x01\xff"),
            ("wrong version", auth_port, b"\x05\x01\x02", None, b""),
            ("user longer than sent", auth_port, hello, b"\x01\xffalice", b""),
            ("password longer than sent", auth_port, hello, b"\x01\x05alice\xf0pw", b""),
            ("sub-negotiation version 2", auth_port, hello, password_request("alice", "secret", 2), b""),
            ("wrong password", auth_port, hello, password_request("alice", "nope"), b"\x01\x01"),
            ("nothing at all", auth_port, b"", None, b""),
            ("destination accepts and closes", closing, b"data", None, b""),
            ("destination resets", resetting, b"data", None, b""),
            ("destination never answers", silent_port, b"data", None, b""),
            ("destination drops connection attempts", unreachable, b"data", None, b""),
        ]
        time.sleep(0.2)
        fds = fd_count(d.proc.pid)
        socks = []
        for name, port, first, then, answer in clients:
            s = connect(port, timeout=self.TIMEOUT * 3)
            s.sendall(first)
            if then is not None:
                self.assertEqual(recv_exact(s, 2), b"\x01\x02", name)
                s.sendall(then)
            socks.append((name, s, answer))
        started = time.monotonic()
        for name, s, answer in socks:
            with self.subTest(name), s:
                got = b""
                try:
                    while True:
                        chunk = s.recv(64)
                        if not chunk:
                            break
                        got += chunk
                except ConnectionResetError:
                    pass
                self.assertEqual(got, answer)
        # The longest wait is one time-out per step of the exchange.
        self.assertLess(time.monotonic() - started, self.TIMEOUT * 4)
        self.assertIsNone(d.proc.poll())
        settles_back(self, d, fds)
        # Every client that was served wrote its one user log line.
        self.assertTrue(wait_until(lambda: len(user_log_lines(d)) >= len(clients)),
                        user_log_lines(d))

    def test_randomized_sessions(self):
        import random
        rng = random.Random(1234)
        echo_server = Server(echo)
        self.addCleanup(echo_server.close)
        (port,), d = start_with_mappers(
            self, lambda p: head(9) + "[Logins]\nalice alice %s\n[TcpMap]\nbind 127.0.0.1:%d\n"
                            "ip 127.0.0.1\nauth 2\nlogins alice\ntimeout 1\ndest ips 127.0.0.1:%d\n"
                            % (digest_b64("secret"), p[0], echo_server.port), ["tcp"])
        time.sleep(0.2)
        fds = fd_count(d.proc.pid)
        valid = b"\x01\x01\x02" + password_request("alice", "secret") + b"payload"
        sessions = 0
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline and sessions < 300:
            sessions += 1
            kind = rng.randrange(3)
            if kind == 0:
                data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600)))
            elif kind == 1:
                data = valid[:rng.randrange(len(valid) + 1)]
            else:
                data = bytearray(valid)
                for _ in range(rng.randrange(1, 4)):
                    data[rng.randrange(len(data))] = rng.randrange(256)
                data = bytes(data)
            s = connect(port, timeout=3)
            try:
                for i in range(0, len(data), rng.randrange(1, 64)):
                    s.sendall(data[i:i + 64])
                if rng.randrange(2):
                    s.shutdown(socket.SHUT_WR)
                s.recv(4096)
            except OSError:
                pass
            finally:
                s.close()
        self.assertIsNone(d.proc.poll(), d.log()[-3000:])
        rc, out = probe(port, "alice", "secret")
        self.assertEqual(rc, 0, out)
        settles_back(self, d, fds)


if __name__ == "__main__":
    unittest.main()
