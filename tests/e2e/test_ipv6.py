"""IPv6 with the Global ipv6 on: listeners on ::1, IPv6 destinations and
names, the rules over both families, and what stays refused with it off.

Names come from the preloaded fake resolver, so that a name with an IPv4
and an IPv6 address, or only an IPv6 one, exists on any machine."""

import functools
import http.server
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

import socks

from chain_support import Microsocks
from controlutil import (KEY, PASSWORD, ControlTest, RawControl, control_config, ctl_command,
                         ctl_env, wait_control_listening)
from harness import (BUILD_DIR, WAIT, DaemonTest, bind_any_port, closed_by_peer, connect, free_port,
                     recv_exact,
                     wait_until)
from socksutil import (QuietHandler, Server, UdpEcho, answer_after_eof, echo, name_request,
                       socks4_request, read_socks4_reply, socks5_greet, user_log_lines)

FAKE_RESOLVER = os.path.join(BUILD_DIR, "tests", "fake_resolver.so")
# ::1's reverse name is its first one here.
FAKE_HOSTS = ("::1=client.v6.example;127.0.0.1=both.example;::1=both.example;"
              "::1=v6only.example")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


_held = []


def free_port6():
    """A port on ::1 held for the tests' life, as free_port holds IPv4 ones:
    bound with SO_REUSEADDR and never listening, so that the daemon binds
    beside it and nobody else takes it."""
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bind_any_port(s, "::1")
    _held.append(s)
    return s.getsockname()[1]


def ipv6_request(cmd, host, port):
    return bytes([5, cmd, 0, 4]) + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)


def read_reply(sock):
    """(code, address, port) of a SOCKS5 reply of either address type."""
    head = recv_exact(sock, 4)
    if len(head) < 4:
        return None
    size = {1: 4, 4: 16}[head[3]]
    body = recv_exact(sock, size + 2)
    family = socket.AF_INET if head[3] == 1 else socket.AF_INET6
    return head[1], socket.inet_ntop(family, body[:size]), struct.unpack(">H", body[size:])[0]


class SocksDatagram6(socks.socksocket):
    """PySocks' UDP socket on IPv6. PySocks itself assumes IPv4 in two
    places: its association's TCP connection is always an IPv4 socket, and
    it unpacks its own address as a pair. Both are lifted here; the SOCKS5
    exchange and every datagram's header are still PySocks' own."""

    def __init__(self):
        super().__init__(socket.AF_INET6, socket.SOCK_DGRAM)

    def getsockname(self):
        return super().getsockname()[:2]

    def bind(self, *pos, **kw):
        with mock.patch.object(socks, "_orig_socket",
                               functools.partial(socket.socket, socket.AF_INET6)):
            return super().bind(*pos, **kw)


class Microsocks6(Microsocks):
    """microsocks listening on ::1."""

    def command(self):
        return [shutil.which(self.binary), "-i", "::1", "-p", str(self.port)]

    def _listening(self):
        if self.proc.poll() is not None:
            return True
        try:
            socket.create_connection(("::1", self.port), timeout=0.5).close()
            return True
        except OSError:
            return False


def config(bind, rules=("all allow both to * *",), ipv6="on", users="ip ::1 127.0.0.1"):
    return ("[Global]\nipv6 %s\nbind %s\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
            "[Rules]\n%s\n[User]\n%s\nrules %s\n"
            % (ipv6, bind, "\n".join(rules), users, " ".join(r.split()[0] for r in rules)))


@unittest.skipUnless(has_ipv6_loopback(), "this machine has no ::1 (IPv6 off in the container)")
class Ipv6Test(DaemonTest):
    def daemon(self, text, host, port):
        d = self.start(text, env={
            "LD_PRELOAD": FAKE_RESOLVER, "TARVEX_FAKE_HOSTS": FAKE_HOSTS,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
        d.wait_listening(port, host=host)
        return d

    def on_ipv6(self, **kw):
        port = free_port6()
        return self.daemon(config("[::1]:%d" % port, **kw), "::1", port), port

    def on_ipv4(self, **kw):
        port = free_port()
        return self.daemon(config("127.0.0.1:%d" % port, **kw), "127.0.0.1", port), port

    def server(self, host):
        s = Server(echo, host)
        self.addCleanup(s.close)
        return s

    def request(self, port, host, data):
        s = connect(port, host=host)
        self.addCleanup(s.close)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(data)
        return s, read_reply(s)

    def web_server_on_ipv6(self, body):
        """An HTTP server on ::1 only, serving /f with body; its port."""
        files = tempfile.mkdtemp(prefix="tarvex-http6-")
        self.addCleanup(shutil.rmtree, files, True)
        with open(os.path.join(files, "f"), "wb") as f:
            f.write(body)

        class Server6(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6
        web = Server6(("::1", 0), functools.partial(QuietHandler, directory=files))
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.addCleanup(web.server_close)
        self.addCleanup(web.shutdown)
        return web.server_address[1]

    def test_curl_socks5h_over_ipv6_to_an_ipv6_only_web_server(self):
        web_port = self.web_server_on_ipv6(b"over six\n")
        d, port = self.on_ipv6()
        out = subprocess.run(
            ["curl", "-sS", "--max-time", str(int(WAIT)), "-x", "socks5h://[::1]:%d" % port,
             "http://[::1]:%d/f" % web_port],
            capture_output=True, timeout=WAIT + 5)
        self.assertEqual(out.stdout, b"over six\n", out.stderr)
        # The client and its destination written [addr]:port in both logs.
        d.wait_log(r"<\[::1\]:\d+>: .*Connected to peer at \[::1\]:\d+")
        self.assertRegex(d.log(), r"Starting new client .* at \[::1\]:\d+")
        self.assertTrue(wait_until(
            lambda: any(" [::1]:" in l and " ok " in l for l in user_log_lines(d))),
            d.read("user.log"))

    def test_addresses_of_either_family_and_the_rules_over_both(self):
        v4 = self.server("127.0.0.1")
        # Nothing listens on v6's port at 127.0.0.1: both.example's IPv4
        # address is refused there.
        hold = socket.socket()
        self.addCleanup(hold.close)
        bind_any_port(hold)
        try:
            v6 = Server(echo, "::1", port=hold.getsockname()[1])
        except OSError as e:
            self.skipTest("port %d is taken on ::1 (%s)" % (hold.getsockname()[1], e))
        self.addCleanup(v6.close)
        cases = [
            # (rules, request, reply code, reply address family)
            (("all allow both to * *",), ipv6_request(1, "::1", v6.port), 0, socket.AF_INET6),
            (("no6 deny tcp to ::1 *", "all allow both to * *"),
             ipv6_request(1, "::1", v6.port), 2, None),
            (("net6 allow tcp to ::/1 *", "rest deny both to * *"),
             ipv6_request(1, "::1", v6.port), 0, socket.AF_INET6),
            # An IPv4-mapped address is judged by the IPv4 rules and goes out as IPv4.
            (("no4 deny tcp to 127.0.0.0/8 *", "all allow both to * *"),
             ipv6_request(1, "::ffff:127.0.0.1", v4.port), 2, None),
            (("all allow both to * *",), ipv6_request(1, "::ffff:127.0.0.1", v4.port), 0,
             socket.AF_INET),
            # A name's IPv6 address cannot reach what its IPv4 one may not.
            (("no4 deny tcp to 127.0.0.1 *", "all allow both to * *"),
             name_request(1, "both.example", v6.port), 2, None),
            # Its IPv4 address refused, the name is reached by its IPv6 one.
            (("all allow both to * *",), name_request(1, "both.example", v6.port), 0,
             socket.AF_INET6),
            (("all allow both to * *",), name_request(1, "v6only.example", v6.port), 0,
             socket.AF_INET6),
            (("all allow both to * *",), ipv6_request(1, "fe80::1", v6.port), 4, None),
            (("all allow both to * *",), ipv6_request(1, "::", v6.port), 4, None),
        ]
        for listen in (self.on_ipv4, self.on_ipv6):
            for rules, data, code, family in cases:
                with self.subTest(listen=listen.__name__, rules=rules, data=data):
                    d, port = listen(rules=rules)
                    host = "::1" if listen == self.on_ipv6 else "127.0.0.1"
                    s, reply = self.request(port, host, data)
                    self.assertIsNotNone(reply, d.log())
                    self.assertEqual(reply[0], code, d.log())
                    if family:
                        self.assertEqual(":" in reply[1], family == socket.AF_INET6, reply)
                        s.sendall(b"ping")
                        self.assertEqual(recv_exact(s, 4), b"ping")
                    d.stop()

    def test_one_bind_list_listens_on_both_families(self):
        port = free_port()
        hold = socket.socket(socket.AF_INET6)
        self.addCleanup(hold.close)
        hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            hold.bind(("::1", port))
        except OSError as e:
            self.skipTest("port %d is taken on ::1 (%s)" % (port, e))
        d = self.daemon(config("127.0.0.1:%d,[::1]:%d" % (port, port)), "127.0.0.1", port)
        d.wait_listening(port, host="::1")
        v4 = self.server("127.0.0.1")
        for host in ("127.0.0.1", "::1"):
            s, reply = self.request(port, host, ipv6_request(1, "::ffff:127.0.0.1", v4.port))
            self.assertEqual(reply[0], 0, d.log())
            # Each family's client comes by its own socket and is logged as itself.
            d.wait_log(r"<%s:%d>: .*Connected to peer" % (
                "127.0.0.1" if host == "127.0.0.1" else r"\[::1\]", s.getsockname()[1]))
        self.assertNotIn("::ffff:", d.log())
        d.stop()
        # Without ipv6 a list is no bind value at all.
        bad = self.start(config("127.0.0.1:%d,[::1]:%d" % (port, port), ipv6="off",
                                users="ip 127.0.0.1"))
        self.assertEqual(bad.wait_exit(), 1)
        self.assertIn("Syntax error at tarvex.cfg:3", bad.stdout())

    def test_mappers_between_the_families(self):
        v6 = self.server("::1")
        v4 = self.server("127.0.0.1")
        udp6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(udp6.close)
        bind_any_port(udp6, "::1")
        tcp4, tcp6, udp4 = free_port(), free_port6(), free_port(socket.SOCK_DGRAM)
        text = config("0") + (
            "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips [::1]:%d\n"
            "[TcpMap]\nbind [::1]:%d\nip ::1\ndest ips both.example:%d\n"
            "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips v6only.example:%d\n"
            % (tcp4, v6.port, tcp6, v4.port, udp4, udp6.getsockname()[1]))
        d = self.daemon(text, "127.0.0.1", tcp4)
        for host, port in (("127.0.0.1", tcp4), ("::1", tcp6)):
            s = connect(port, host=host)
            self.addCleanup(s.close)
            s.sendall(b"mapped")
            self.assertEqual(recv_exact(s, 6), b"mapped", d.log())
        c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(c.close)
        c.settimeout(WAIT)
        c.sendto(b"to six", ("127.0.0.1", udp4))
        udp6.settimeout(WAIT)
        data, peer = udp6.recvfrom(100)
        self.assertEqual(data, b"to six")
        udp6.sendto(b"back", peer)
        self.assertEqual(c.recvfrom(100)[0], b"back")
        d.wait_log(r"Connecting to dest at \[::1\]:%d" % v6.port)

    def test_udp_associations_across_the_families(self):
        echo6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(echo6.close)
        bind_any_port(echo6, "::1")
        echo4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(echo4.close)
        bind_any_port(echo4)

        def serve(sock):
            while True:
                try:
                    data, peer = sock.recvfrom(65536)
                    sock.sendto(b"echo:" + data, peer)
                except OSError:
                    return
        for sock in (echo6, echo4):
            threading.Thread(target=serve, args=(sock,), daemon=True).start()
        six = b"\0\0\0\x04" + socket.inet_pton(socket.AF_INET6, "::1") + struct.pack(
            ">H", echo6.getsockname()[1])
        four = b"\0\0\0\x01" + socket.inet_aton("127.0.0.1") + struct.pack(
            ">H", echo4.getsockname()[1])
        for listen in (self.on_ipv4, self.on_ipv6):
            with self.subTest(listen=listen.__name__):
                d, port = listen()
                host = "::1" if listen == self.on_ipv6 else "127.0.0.1"
                family = socket.AF_INET6 if listen == self.on_ipv6 else socket.AF_INET
                any_request = (ipv6_request(3, "::", 0) if listen == self.on_ipv6 else
                               bytes([5, 3, 0, 1, 0, 0, 0, 0, 0, 0]))
                ctl, reply = self.request(port, host, any_request)
                self.assertEqual(reply[0], 0, d.log())
                self.assertEqual(reply[1], host)  # where the client reached the daemon
                u = socket.socket(family, socket.SOCK_DGRAM)
                self.addCleanup(u.close)
                u.settimeout(WAIT)
                for header in (six, four):
                    u.sendto(header + b"dgram", (reply[1], reply[2]))
                    back = u.recvfrom(65536)[0]
                    # The answer comes wrapped with its sender, of its own family.
                    self.assertEqual(back, header + b"echo:dgram", d.log())
                d.stop()

    def test_pysocks_udp_associate_across_the_families(self):
        echoes = {host: UdpEcho(host) for host in ("::1", "127.0.0.1")}
        for e in echoes.values():
            self.addCleanup(e.close)
        for listen, client in ((self.on_ipv6, SocksDatagram6),
                               (self.on_ipv4, lambda: socks.socksocket(socket.AF_INET,
                                                                       socket.SOCK_DGRAM))):
            with self.subTest(listen=listen.__name__):
                d, port = listen()
                u = client()
                self.addCleanup(u.close)
                u.settimeout(WAIT)
                u.set_proxy(socks.SOCKS5, "::1" if listen == self.on_ipv6 else "127.0.0.1", port)
                for host, e in echoes.items():
                    for payload in (b"one", b"two" * 1000):
                        u.sendto(payload, (host, e.port))
                        data, sender = u.recvfrom(65536)
                        self.assertEqual((data, sender), (b"echo:" + payload, (host, e.port)),
                                         d.log())
                u.close()
                d.stop()

    def test_ncat_over_ipv6_to_either_family(self):
        if not shutil.which("ncat"):
            self.skipTest("ncat is not installed")
        d, port = self.on_ipv6()
        cases = [
            # (proxy type, destination, where its server listens, reached)
            ("socks5", "::1", "::1", True),
            ("socks5", "127.0.0.1", "127.0.0.1", True),
            # SOCKS4 carries IPv4 only: a name goes out by its IPv4 address,
            # and one with only an IPv6 address is refused.
            ("socks4", "both.example", "127.0.0.1", True),
            ("socks4", "v6only.example", "::1", False),
        ]
        for kind, host, at, reached in cases:
            with self.subTest(kind=kind, host=host):
                server = Server(answer_after_eof, at)
                self.addCleanup(server.close)
                names = ["--proxy-dns", "remote"] if kind == "socks4" else []
                out = subprocess.run(
                    ["ncat", "-6", "--wait", str(int(WAIT)), "--proxy", "[::1]:%d" % port,
                     "--proxy-type", kind] + names + [host, str(server.port)],
                    input=b"hello through ncat\n", capture_output=True, timeout=WAIT + 10)
                self.assertEqual(out.stdout, b"got 19 bytes" if reached else b"",
                                 out.stderr + d.log().encode())
                if not reached:
                    self.assertNotEqual(out.returncode, 0)
                    d.wait_log(r"Can't determine inet address of '%s'" % host)

    def test_chains_to_next_servers_on_ipv6(self):
        v4 = self.server("127.0.0.1")
        next_daemon, next_port = self.on_ipv6()
        asked = []

        def http_proxy(conn):
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(1024)
                if not chunk:
                    return
                head += chunk
            asked.append(head.split(b"\r\n")[0])
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
            echo(conn)
        proxy = Server(http_proxy, "::1")
        self.addCleanup(proxy.close)
        v6 = self.server("::1")
        for kind, at, data in (
                ("socks5", next_port, ipv6_request(1, "::ffff:127.0.0.1", v4.port)),
                ("httpproxy", proxy.port, ipv6_request(1, "::1", v6.port))):
            with self.subTest(kind=kind):
                text = config("127.0.0.1:%d" % free_port(),
                              rules=("all allow tcp to * * through up",)).replace(
                    "[Rules]\n", "[Socks]\nup %s [::1]:%d 0\n[Rules]\n" % (kind, at))
                port = int(text.split("bind 127.0.0.1:")[1].split("\n")[0])
                d = self.daemon(text, "127.0.0.1", port)
                s, reply = self.request(port, "127.0.0.1", data)
                self.assertEqual(reply[0], 0, d.log())
                s.sendall(b"chained")
                self.assertEqual(recv_exact(s, 7), b"chained")
                d.wait_log(r"Connecting to socks server at \[::1\]:%d" % at)
                d.stop()
        self.assertEqual(asked, [b"CONNECT [::1]:%d HTTP/1.0" % v6.port])

    def test_reread_checks_ipv6_clients_against_the_new_entries(self):
        kept_server, cut_server = self.server("::1"), self.server("::1")
        d, port = self.on_ipv6()
        clients = []
        for server in (kept_server, cut_server):
            s, reply = self.request(port, "::1", ipv6_request(1, "::1", server.port))
            self.assertEqual(reply[0], 0, d.log())
            clients.append(s)
        # The new rules allow the first client's destination only.
        d.write("tarvex.cfg", config("[::1]:%d" % port, rules=(
            "one allow tcp to ::1/128 %d" % kept_server.port, "rest deny both to * *")))
        d.signal(signal.SIGHUP)
        d.wait_log("Client changed on config rereading")
        clients[0].sendall(b"kept")
        self.assertEqual(recv_exact(clients[0], 4), b"kept")
        self.assertTrue(closed_by_peer(clients[1]))
        self.assertEqual(d.log().count("Client changed on config rereading"), 1)

    @unittest.skipIf(Microsocks.missing(), "microsocks is not installed")
    def test_curl_through_a_chain_to_microsocks_on_ipv6(self):
        web_port = self.web_server_on_ipv6(b"two hops\n")
        peer = Microsocks6()
        self.addCleanup(peer.stop)
        port = free_port()
        text = config("127.0.0.1:%d" % port, rules=("all allow tcp to * * through up",)).replace(
            "[Rules]\n", "[Socks]\nup socks5 [::1]:%d 0\n[Rules]\n" % peer.port)
        d = self.daemon(text, "127.0.0.1", port)
        out = subprocess.run(
            ["curl", "-sS", "--max-time", str(int(WAIT)), "-x", "socks5h://127.0.0.1:%d" % port,
             "http://[::1]:%d/f" % web_port],
            capture_output=True, timeout=WAIT + 5)
        self.assertEqual(out.stdout, b"two hops\n", out.stderr + d.log().encode())

    def test_refused_forms_say_why(self):
        v6 = self.server("::1")
        d, port = self.on_ipv4(ipv6="off", users="ip 127.0.0.1")
        s, reply = self.request(port, "127.0.0.1", ipv6_request(1, "::1", v6.port))
        self.assertEqual(reply[0], 8)
        s, reply = self.request(port, "127.0.0.1", name_request(1, "v6only.example", v6.port))
        self.assertEqual(reply[0], 4)
        d.wait_log(r"IPv6 Adress format - Not Supported")
        d.wait_log(r"Can't determine inet address of 'v6only.example'")
        d, port = self.on_ipv4()
        s, reply = self.request(port, "127.0.0.1", ipv6_request(1, "fe80::1", v6.port))
        self.assertEqual(reply[0], 4)
        d.wait_log(r"IPv6 Adress fe80::1 is link-local and names no interface")
        # SOCKS4 carries no IPv6: a name with only an IPv6 address gets 91.
        s = connect(port)
        self.addCleanup(s.close)
        s.sendall(socks4_request(1, "0.0.0.1", v6.port, name="v6only.example"))
        self.assertEqual(read_socks4_reply(s)[0], 91)

    def test_ipv6_client_matched_by_its_confirmed_name(self):
        v6 = self.server("::1")
        d, port = self.on_ipv6(users="ip 192.0.2.1 *.v6.example")
        try:
            s, reply = self.request(port, "::1", ipv6_request(1, "::1", v6.port))
        except OSError:
            raise AssertionError(d.log())
        self.assertEqual(reply[0], 0, d.log())
        d.wait_log(r"Comparing '\*\.v6\.example' 'client\.v6\.example'")

    def test_bind_for_an_ipv6_host_reports_an_ipv6_address(self):
        d, port = self.on_ipv6()
        s, first = self.request(port, "::1", ipv6_request(2, "::1", 0))
        self.assertEqual(first[0], 0, d.log())
        self.assertEqual(first[1], "::1")
        peer = socket.create_connection(("::1", first[2]), timeout=WAIT)
        self.addCleanup(peer.close)
        second = read_reply(s)
        self.assertEqual(second[:2], (0, "::1"))
        self.assertEqual(second[2], peer.getsockname()[1])
        peer.sendall(b"from the peer")
        self.assertEqual(recv_exact(s, 13), b"from the peer")


@unittest.skipUnless(has_ipv6_loopback(), "this machine has no ::1 (IPv6 off in the container)")
class Ipv6ControlTest(ControlTest):
    def test_control_on_ipv6_lists_ipv6_clients(self):
        socks, self.cport = free_port6(), free_port6()
        text = control_config(self.cport, ips="::1",
                              rest="[User:local]\nip ::1\nauth 0\ndefrule allow\n")
        # ipv6 on first: the lines after it may use IPv6.
        text = text.replace("[Global]\n", "[Global]\nipv6 on\n").replace(
            "bind 127.0.0.1:0", "bind [::1]:%d" % socks).replace(
            "controlbind 127.0.0.1:", "controlbind [::1]:")
        old_mask = os.umask(0o077)
        try:
            d = self.start(text, files={"tarvex.key": KEY, "pass.txt": PASSWORD + "\n"})
        finally:
            os.umask(old_mask)
        wait_control_listening(d, self.cport)
        echo6 = Server(echo, "::1")
        self.addCleanup(echo6.close)
        s = connect(socks, host="::1")
        self.addCleanup(s.close)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv6_request(1, "::1", echo6.port))
        self.assertEqual(read_reply(s)[0], 0)
        s.sendall(b"ping")
        self.assertEqual(recv_exact(s, 4), b"ping")
        c = RawControl(self.cport, source="::1")
        self.addCleanup(c.close)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        d.wait_log(r"Control connection started at \[::1\]:\d+")
        lines, reply = c.lines(b"LIST")
        self.assertEqual(reply, b"-201 Operation Complete\0")
        want = b"socks '-' [::1]:%d -> [::1]:%d" % (s.getsockname()[1], echo6.port)
        self.assertTrue(any(want in l for l in lines), lines)
        c.close()  # one session at a time: the next waits for this one's end
        # tarvexctl reaches the daemon at [::1]:port; without brackets an
        # IPv6 address is no host it can resolve.
        cmd = ctl_command(d, self.cport)
        cmd[cmd.index("-s") + 1] = "[::1]:%d" % self.cport
        p = subprocess.run(cmd + ["list"], cwd=d.dir, capture_output=True, timeout=30,
                           env=ctl_env())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(want.decode(), p.stdout.decode())
        cmd[cmd.index("-s") + 1] = "::1:%d" % self.cport
        p = subprocess.run(cmd + ["list"], cwd=d.dir, capture_output=True, timeout=30,
                           env=ctl_env())
        self.assertIn(b"cannot resolve ::1:%d" % self.cport, p.stderr)


if __name__ == "__main__":
    unittest.main()
