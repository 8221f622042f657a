"""Real clients through the daemon: curl in every SOCKS mode, with and
without a login, PySocks over UDP ASSOCIATE, and ncat with its default
half-close."""

import functools
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import socks

from harness import SOURCE_DIR, Daemon, WAIT, free_port, loopback_server, run_curl, wait_until
from socksutil import QuietHandler, Server, UdpEcho, answer_after_eof, digest_b64, file_web_server

SAMPLE = os.path.join(SOURCE_DIR, "examples", "tarvex.cfg")


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="tarvex-http-")
        cls.payload = os.urandom(6 * 1024 * 1024 + 123)
        with open(os.path.join(cls.files, "big.bin"), "wb") as f:
            f.write(cls.payload)
        handler = functools.partial(QuietHandler, directory=cls.files)
        cls.http = loopback_server(handler)
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()
        cls.port = free_port()
        # 127.0.0.1 without authentication, 127.0.0.2 with user name and
        # password (SOCKS5) or a user id of the logins (SOCKS4).
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 2\n"
               "[Rules]\nall allow both to * *\n[Logins]\nalice alice %s\n"
               "[User]\nip 127.0.0.1\nrules all\ntimeout 10\n"
               "[User]\nip 127.0.0.2\nauth 2\nlogins alice\nrules all\ntimeout 10\n"
               % (cls.port, digest_b64("secret")))
        cls.daemon = Daemon(cfg)
        cls.daemon.wait_listening(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.http.shutdown()
        shutil.rmtree(cls.files, ignore_errors=True)

    def test_curl_fetches_through_every_mode(self):
        digest = hashlib.sha256(self.payload).hexdigest()
        http_port = self.http.server_address[1]
        for mode, host in [("--socks5", "127.0.0.1"), ("--socks5-hostname", "localhost"),
                           ("--socks4", "127.0.0.1"), ("--socks4a", "localhost")]:
            for login in (False, True):
                with self.subTest(mode=mode, login=login):
                    cmd = ["-sS", "--max-time", "20", "-o", "-",
                           mode, "127.0.0.1:%d" % self.port,
                           "http://%s:%d/big.bin" % (host, http_port)]
                    if login:
                        cmd += ["--proxy-user", "alice:secret", "--interface", "127.0.0.2"]
                    out = run_curl(cmd, timeout=30, daemon=self.daemon)
                    self.assertEqual(out.returncode, 0, out.stderr + self.daemon.log().encode())
                    self.assertEqual(hashlib.sha256(out.stdout).hexdigest(), digest)

    def test_pysocks_udp_associate(self):
        # Default settings: names resolved by the proxy, so the association
        # request names the host "0", 8 bytes long, with the client's port.
        # The echo on 127.0.0.1 shares the client's address.
        for host in ("127.0.0.2", "127.0.0.1"):
            with self.subTest(echo=host):
                echo = UdpEcho(host)
                self.addCleanup(echo.close)
                u = socks.socksocket(socks.socket.AF_INET, socks.socket.SOCK_DGRAM)
                u.settimeout(WAIT)
                u.set_proxy(socks.SOCKS5, "127.0.0.1", self.port)
                for payload in (b"one", b"two" * 1000):
                    u.sendto(payload, (host, echo.port))
                    data, sender = u.recvfrom(65536)
                    self.assertEqual((data, sender), (b"echo:" + payload, (host, echo.port)))
                u.close()

    def test_ncat_half_close(self):
        server = Server(answer_after_eof)
        self.addCleanup(server.close)
        out = subprocess.run(["ncat", "--proxy", "127.0.0.1:%d" % self.port, "--proxy-type",
                              "socks5", "127.0.0.1", str(server.port)],
                             input=b"hello through ncat\n", capture_output=True, timeout=20)
        self.assertEqual(out.stdout, b"got 19 bytes", out.stderr)


class SampleConfigurationTest(unittest.TestCase):
    """What a new user does first: the sample configuration, curl in every
    mode, one user log line for each finished client."""

    def test_curl_through_the_sample_configuration(self):
        payload = os.urandom(3 * 1024 * 1024 + 7)
        http_port = file_web_server(self, "file.bin", payload)
        with open(SAMPLE) as f:
            text = f.read()
        self.assertIn("bind 127.0.0.1:1080\n", text)
        port = free_port()
        d = Daemon(text.replace("bind 127.0.0.1:1080\n", "bind 127.0.0.1:%d\n" % port))
        self.addCleanup(d.stop)
        d.wait_listening(port)
        modes = [("--socks5", "127.0.0.1"), ("--socks5-hostname", "localhost"),
                 ("--socks4", "127.0.0.1"), ("--socks4a", "localhost")]
        for mode, host in modes:
            with self.subTest(mode):
                out = run_curl(["-sS", "--max-time", "20", "-o", "-", mode, "127.0.0.1:%d" % port,
                                "http://%s:%d/file.bin" % (host, http_port)],
                               timeout=30, daemon=d)
                self.assertEqual(out.returncode, 0, out.stderr + d.log().encode())
                self.assertEqual(out.stdout, payload)
        # One line per curl, besides the listening probe's.
        def finished():
            return [l.split() for l in d.read("tarvex-users.log").splitlines() if " ok " in l]
        wait_until(lambda: len(finished()) >= len(modes))
        lines = finished()
        self.assertEqual([f[4] for f in lines], ["socks5", "socks5", "socks4", "socks4"],
                         d.read("tarvex-users.log"))
        for f in lines:
            self.assertGreater(int(f[7]), len(payload))


if __name__ == "__main__":
    unittest.main()
