"""The probe against scripted mappers: every packet it prints, what it sends,
and its exit status for each answer a mapper can give."""

import os
import socket
import subprocess
import threading
import unittest

from harness import (BUILD_DIR, WAIT, bind_any_port, ran_out_of_ports, recv_exact, skip_for_ports,
                     wait_consumed)
from socksutil import refused_port

PROBE = os.path.join(BUILD_DIR, "bin", "test")


class ScriptedMapper:
    """Accepts one connection, reads what the probe sends at each step and
    answers with the scripted bytes; a list of chunks is sent apart, and no
    method answer holds the connection open without a word."""

    def __init__(self, method_answer, login_answer=None, login_length=0, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        bind_any_port(self.sock, host)
        self.sock.listen(1)
        self.sock.settimeout(WAIT)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.script = (method_answer, login_answer, login_length)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def send(self, conn, answer):
        for i, chunk in enumerate(answer if isinstance(answer, list) else [answer]):
            if i:
                wait_consumed(conn)  # a receive of its own for the second segment
            conn.sendall(chunk)

    def serve(self):
        method_answer, login_answer, login_length = self.script
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(WAIT)
            self.received = recv_exact(conn, 3)
            if method_answer is None:
                self.done.wait(WAIT)
                return
            self.send(conn, method_answer)
            if login_answer is None:
                return
            self.received += recv_exact(conn, login_length)
            self.send(conn, login_answer)

    def close(self):
        self.done.set()
        self.thread.join(WAIT)
        self.sock.close()


def run_probe(*args):
    p = subprocess.run([PROBE] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=WAIT)
    if p.returncode != 0 and ran_out_of_ports(p.stdout):
        skip_for_ports("the probe's connect")
    return p.returncode, p.stdout


class ProbeTest(unittest.TestCase):
    def mapper(self, *script):
        m = ScriptedMapper(*script)
        self.addCleanup(m.close)
        return m

    def test_usage_with_three_arguments(self):
        self.assertEqual(run_probe("127.0.0.1", 1, "ab"),
                         (1, "test <mapper ip> <mapper port> <login> <password>\n"))

    def test_accepted_login_prints_every_packet_but_the_password(self):
        m = self.mapper(b"\x01\x02", b"\x01\x00", 8)
        rc, out = run_probe("127.0.0.1", " +%d" % m.port, "ab", "pwd")
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"^socket \d+\nconnect 0\n")
        self.assertTrue(out.endswith(
            "send 3\nrecv 2\nChoosed auth method response: \n01 02 \n"
            "Auth packet: \n01 02 61 62 03 \nsend 8\n"
            "recv 2\nAuth response: \n01 00 \nAuth passed\n"), out)
        m.close()
        self.assertEqual(m.received, b"\x01\x01\x02" + b"\x01\x02ab\x03pwd")

    def test_an_ipv6_mapper_address_as_written(self):
        for written in ("::1", "[::1]"):
            with self.subTest(written=written):
                try:
                    m = ScriptedMapper(b"\x01\x02", b"\x01\x00", 8, host="::1")
                except OSError as e:
                    self.skipTest("this machine has no ::1 (%s)" % e)
                self.addCleanup(m.close)
                rc, out = run_probe(written, m.port, "ab", "pwd")
                self.assertEqual(rc, 0, out)
                self.assertTrue(out.endswith("Auth passed\n"), out)

    def test_every_other_answer_fails_with_its_reason(self):
        cases = [
            # name, method answer, login answer, what the output ends with
            ("method refused", b"\x01\xff", None,
             "recv 2\nChoosed auth method response: \n01 FF \n"
             "Failed: the mapper does not accept user name and password\n"),
            ("wrong version", b"\x05\x02", None,
             "Choosed auth method response: \n05 02 \n"
             "Failed: not a mapper answer (version 5, 1 expected)\n"),
            ("method answer split", [b"\x01", b"\x02"], None,
             "recv 1\nChoosed auth method response: \n01 \n"
             "Failed: answer of 1 byte, 2 expected\n"),
            ("closed before answering", b"", None,
             "recv 0\nChoosed auth method response: \nFailed: connection closed by the mapper\n"),
            ("never answers", None, None,
             "recv -1\nChoosed auth method response: \nFailed: no answer within 5 s\n"),
            ("login refused", b"\x01\x02", b"\x01\x01",
             "Auth response: \n01 01 \nFailed: login refused (status 1)\n"),
            ("login answer split", b"\x01\x02", [b"\x01", b"\x00"],
             "recv 1\nAuth response: \n01 \nFailed: answer of 1 byte, 2 expected\n"),
        ]
        for name, method_answer, login_answer, tail in cases:
            with self.subTest(name):
                m = self.mapper(method_answer, login_answer, 8)
                rc, out = run_probe("127.0.0.1", m.port, "ab", "pwd")
                self.assertEqual(rc, 1, out)
                self.assertTrue(out.endswith(tail), out)
                self.assertNotIn("Auth passed", out)

    def test_host_name_is_resolved(self):
        m = self.mapper(b"\x01\x02", b"\x01\x00", 8)
        rc, out = run_probe("localhost", m.port, "ab", "pwd")
        self.assertEqual(rc, 0, out)
        # A name with an empty label fails in the resolver without a query.
        rc, out = run_probe("bad..name", m.port, "ab", "pwd")
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"^Failed: cannot resolve bad\.\.name: .+\n$")

    def test_connect_refused_and_timed_out(self):
        rc, out = run_probe("127.0.0.1", refused_port(), "ab", "pwd")
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"^socket \d+\nconnect -1\nFailed: connection refused\n$")
        # A listener whose queue is full lets further connects hang.
        full = socket.socket()
        self.addCleanup(full.close)
        bind_any_port(full)
        full.listen(0)
        queued = socket.create_connection(full.getsockname(), timeout=WAIT)
        self.addCleanup(queued.close)
        rc, out = run_probe("127.0.0.1", full.getsockname()[1], "ab", "pwd")
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"^socket \d+\nconnect -1\nFailed: no connection within 5 s\n$")


if __name__ == "__main__":
    unittest.main()
