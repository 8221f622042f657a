"""Extension functions that fail (tests/modules/faulty_ext.c): a coder that
refuses a chunk or claims a length beyond the buffer ends that relay, on
either side, TCP and UDP, SOCKS and UDP mapper, and only that one; a dynamic
method that fails, and a destination group that is none of the mapper's,
refuse the client before any destination is reached; shutdown functions
that fail are logged. Beside them the SOCKS4 user id checked by an
extpasswordauth function."""

import os
import re
import socket
import unittest

from harness import (BUILD_DIR, EXAMPLE_MODULE, DaemonTest, WAIT, bind_any_port, closed_by_peer,
                     connect, recv_exact)
from chain_support import start_tarvex
from mapper_support import head, start_with_mappers
from socksutil import (Server, UdpEcho, client_tag, echo, ipv4_request, read_socks4_reply, read_socks5_reply,
                       socks4_request, split_udp, udp_header, user_log_fields)

FAULTY = os.path.join(BUILD_DIR, "tests", "faulty_ext.so")
METHOD = 130
HEAD = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
        "timeout 5\n\n[Auth]\n130 " + FAULTY + " 1 2 3\n\n")


def udp_socket(host="127.0.0.1"):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(WAIT)
    bind_any_port(u, host)
    return u


@unittest.skipUnless(os.path.exists(FAULTY), "faulty_ext module not built")
class ModuleFaultTest(DaemonTest):
    def setUp(self):
        self.server = Server(echo)
        self.addCleanup(self.server.close)
        self.udp_echo = UdpEcho("127.0.0.2")
        self.addCleanup(self.udp_echo.close)

    def socks5(self, port, request, method=METHOD):
        """A client that chose method (whose exchange has no bytes) and sent
        request; (socket, reply)."""
        s = connect(port)
        self.addCleanup(s.close)
        s.sendall(bytes([5, 1, method]))
        self.assertEqual(recv_exact(s, 2), bytes([5, method]))
        s.sendall(request)
        return s, read_socks5_reply(s)

    def connected(self, port, method=METHOD):
        s, reply = self.socks5(port, ipv4_request(1, "127.0.0.1", self.server.port), method)
        self.assertEqual(reply[0], 0)
        # The relay carries a chunk the coder lets pass.
        s.sendall(b"hello")
        self.assertEqual(recv_exact(s, 5), b"hello")
        return s

    def associated(self, port, method=METHOD):
        tcp, reply = self.socks5(port, ipv4_request(3, "0.0.0.0", 0), method)
        self.assertEqual(reply[0], 0)
        u = udp_socket()
        self.addCleanup(u.close)
        relay = ("127.0.0.1", reply[2])
        target = udp_header(self.udp_echo.host, self.udp_echo.port)
        u.sendto(target + b"hello", relay)
        self.assertEqual(split_udp(u.recvfrom(65536)[0])[2], b"echo:hello")
        return tcp, u, relay, target

    def ends_with(self, d, seen, line, s):
        """s was closed by the daemon, which logged line once more."""
        self.assertTrue(closed_by_peer(s), d.log())
        seen[line] = seen.get(line, 0) + 1
        d.wait_log(re.escape(line), count=seen[line])

    def test_coder_failures_of_the_own_client(self):
        # The trigger names the side (c: the client's own method) and the
        # coder's direction: 0 decodes what the client sent, 1 codes what
        # goes to it.
        port, d = start_tarvex(self, lambda p: HEAD % p + "[User]\nip 127.0.0.1\nauth 130\n"
                               "defrule allow\n")
        seen = {}
        for chunk, line in ((b"..FAILc0", "Failed to decode packet from client"),
                            (b"GROWc0", "Failed to decode packet from client"),
                            (b"FAILc1", "Failed to code packet for client"),
                            (b"GROWc1", "Failed to code packet for client")):
            with self.subTest(tcp=chunk):
                s = self.connected(port)
                s.sendall(chunk)
                self.ends_with(d, seen, line, s)
            with self.subTest(udp=chunk):
                tcp, u, relay, target = self.associated(port)
                u.sendto(target + chunk, relay)
                self.ends_with(d, seen, line, tcp)
        # Each client ended as any other: the module's shutdown error told,
        # its user log line written, and the daemon serves on.
        d.wait_log(r"shutdown function completed with error 7\n", count=8)
        self.assertEqual(len(re.findall(r" ok ", d.read("user.log"))), 8, d.read("user.log"))
        self.connected(port)

    def test_coder_failures_towards_a_next_server(self):
        # Both daemons run the module's method between them; the trigger's u
        # names the front daemon's session towards the back one, whose own
        # coder (c) lets every chunk pass.
        back_port, back = start_tarvex(self, lambda p: HEAD % p + "[User]\nip *\nauth 130\n"
                                       "defrule allow\n")
        port, front = start_tarvex(self, lambda p: HEAD % p + "[Socks]\nnext socks5 127.0.0.1:%d "
                                   "130\n\n[User]\nip *\ndefrule allow\nnextsocks next\n"
                                   % back_port)
        seen = {}
        cases = ((b"FAILu0", "Failed to code packet for remote socks server",
                  "Failed to decode packet from remote socks client"),
                 (b"FAILu1", "Failed to decode packet from remote socks server",
                  "Failed to encode packet for remote socks client"))
        for chunk, tcp_line, udp_line in cases:
            with self.subTest(tcp=chunk):
                s = self.connected(port, method=0)
                s.sendall(chunk)
                self.ends_with(front, seen, tcp_line, s)
            with self.subTest(udp=chunk):
                tcp, u, relay, target = self.associated(port, method=0)
                u.sendto(target + chunk, relay)
                self.ends_with(front, seen, udp_line, tcp)
        front.wait_log(r"shutdown function for socks client completed with error 7\n", count=4)
        self.assertNotRegex(back.log(), r"Failed to \w+ packet")

        # A UDP mapper through the same next server: a datagram that cannot
        # be coded ends its sender's client, the next one makes a new client.
        (mport,), m = start_with_mappers(
            self, lambda p: head(10, "timeout 5\n") + "[Auth]\n130 %s 1 2 3\n[Socks]\n"
            "next socks5 127.0.0.1:%d 130\n[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\n"
            "nextsocks next\ndest ips %s:%d\n"
            % (FAULTY, back_port, p[0], self.udp_echo.host, self.udp_echo.port), ["udp"])
        u = udp_socket()
        self.addCleanup(u.close)
        mapper = ("127.0.0.1", mport)
        made, seen = 0, {}
        for chunk, line in ((b"FAILu1", "Failed to encode packet for remote socks client. "
                                        "Deleting client"),
                            (b"GROWu1", "Failed to encode packet for remote socks client. "
                                        "Deleting client"),
                            (b"FAILu0", "Failed to decode packet from remote socks client")):
            with self.subTest(mapper=chunk):
                u.sendto(b"hello", mapper)
                self.assertEqual(u.recvfrom(65536)[0], b"echo:hello", m.log())
                made += 1
                m.wait_log(r"New udp mapper client\n", count=made)
                u.sendto(chunk, mapper)
                seen[line] = seen.get(line, 0) + 1
                m.wait_log(re.escape(line), count=seen[line])
                m.wait_log(r"shutdown function for socks client completed with error 7\n",
                           count=made)
        u.sendto(b"again", mapper)
        self.assertEqual(u.recvfrom(65536)[0], b"echo:again", m.log())

    def test_functions_that_choose_for_the_client_fail(self):
        # A method function that fails for 127.0.0.3, and a destination group
        # the mapper does not have: the client is refused, and nothing
        # reaches the destination.
        dest = "dest ips 127.0.0.1:%d\n" % self.server.port
        (plain, chooser), d = start_with_mappers(
            self, lambda p: head(10) + "[Auth]\n130 %s 1 2 3\n"
            "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1 127.0.0.3\ndynauth %s 4\n%s"
            "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\nauth 130\nextdest %s 5\n%s"
            % (FAULTY, p[0], FAULTY, dest, p[1], FAULTY, dest), ["tcp", "tcp"])
        refused = socket.socket()
        self.addCleanup(refused.close)
        bind_any_port(refused, "127.0.0.3")
        refused.settimeout(WAIT)
        refused.connect(("127.0.0.1", plain))
        self.assertTrue(closed_by_peer(refused), d.log())
        d.wait_log(r"Mapper Error: Cant receive auth method from dynamic auth\n")
        s = connect(plain)  # the function's method 0 for the others
        self.addCleanup(s.close)
        s.sendall(b"data")
        self.assertEqual(recv_exact(s, 4), b"data", d.log())
        self.assertEqual(len(self.server.peers), 1)

        s = connect(chooser)
        self.addCleanup(s.close)
        s.sendall(bytes([1, 1, METHOD]))
        self.assertEqual(recv_exact(s, 2), bytes([1, METHOD]))
        self.assertTrue(closed_by_peer(s), d.log())
        d.wait_log(r"Failed select dest\n", count=2)
        self.assertEqual(len(self.server.peers), 1)
        self.assertIsNone(d.proc.poll())

        # The same method function before a SOCKS client's greeting.
        port, socks = start_tarvex(self, lambda p: HEAD % p + "[User]\nip 127.0.0.1 127.0.0.3\n"
                                   "dynauth %s 4\ndefrule allow\n" % FAULTY)
        c = socket.socket()
        self.addCleanup(c.close)
        bind_any_port(c, "127.0.0.3")
        c.settimeout(WAIT)
        c.connect(("127.0.0.1", port))
        c.sendall(b"\x05\x01\x00")
        self.assertTrue(closed_by_peer(c))
        socks.wait_log(r"Socks error: Cant receive auth method from dynamic auth\n")
        self.assertEqual(self.socks5(port, ipv4_request(1, "127.0.0.1", self.server.port),
                                     method=0)[1][0], 0)


@unittest.skipUnless(os.path.exists(EXAMPLE_MODULE), "example module not built")
class Socks4ExtPasswordTest(DaemonTest):
    def test_user_id_checked_by_the_function(self):
        server = Server(echo)
        self.addCleanup(server.close)
        port, d = start_tarvex(self, lambda p: "[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\n"
                               "userlog user.log\nloglevel 10\n[User]\nip 127.0.0.1\nauth 2\n"
                               "extpasswordauth %s 6\ndefrule allow\n" % (p, EXAMPLE_MODULE))
        for user_id, code in ((b"exuser", 90), (b"intruder", 91)):
            with self.subTest(user_id=user_id):
                s = connect(port)
                self.addCleanup(s.close)
                tag = client_tag(s)
                s.sendall(socks4_request(1, "127.0.0.1", server.port, user_id))
                self.assertEqual(read_socks4_reply(s)[0], code, d.log())
                if code == 90:
                    s.sendall(b"ping")
                    self.assertEqual(recv_exact(s, 4), b"ping")
                s.close()
                fields = user_log_fields(d, tag)
                self.assertEqual(fields[3:6], ["ok" if code == 90 else "err", "socks4",
                                               user_id.decode()], fields)
        d.wait_log(r"Socks error: SocksV4 ext auth failed\n")
        self.assertEqual(len(server.peers), 1)


if __name__ == "__main__":
    unittest.main()
