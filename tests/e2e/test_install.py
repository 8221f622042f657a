"""The install rules, as a packager uses them: a staged install (DESTDIR) puts
every file in its folder, the installed daemon runs on the installed sample
and finds the installed modules, and the service unit and the manual pages
pass their tools' checks."""

import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from harness import BUILD_DIR, TARVEX, Daemon, free_port, loopback_server, run_curl, wait_until

CMAKE = shutil.which("cmake")


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"installed\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipUnless(CMAKE, "cmake is not installed")
class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="tarvex-install-")
        env = dict(os.environ, DESTDIR=cls.stage)
        p = subprocess.run([CMAKE, "--install", BUILD_DIR], env=env, capture_output=True,
                           text=True, timeout=120)
        if p.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + p.stdout + p.stderr)
        prefix = cache_value("CMAKE_INSTALL_PREFIX")
        cls.prefix = prefix
        cls.root = cls.stage + prefix
        # GNUInstallDirs keeps the configuration of a /usr install in /etc.
        cls.etc = cls.stage + ("/etc" if prefix == "/usr" else prefix + "/etc")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def installed(self, rel):
        return os.path.join(self.root, rel)

    def test_every_file_in_its_folder(self):
        executables = ["sbin/tarvex", "bin/tarvex-check", "bin/tarvex-digest",
                       "bin/tarvex-keygen", "bin/tarvex-probe"]
        files = ["lib/tarvex/rsa.so", "lib/tarvex/example.so", "include/tarvex/extension.h",
                 "lib/systemd/system/tarvex.service", "share/doc/tarvex/README.md",
                 "share/doc/tarvex/configuration.md", "share/man/man8/tarvex.8",
                 "share/man/man5/tarvex.cfg.5"]
        files += ["share/man/man1/%s.1" % t for t in
                  ("tarvex-check", "tarvex-digest", "tarvex-keygen", "tarvex-probe")]
        for rel in executables + files:
            with self.subTest(file=rel):
                self.assertTrue(os.path.isfile(self.installed(rel)), rel)
        for rel in executables:
            self.assertTrue(os.access(self.installed(rel), os.X_OK), rel)
        for rel in ("tarvex/tarvex.cfg", "logrotate.d/tarvex"):
            self.assertTrue(os.path.isfile(os.path.join(self.etc, rel)), rel)
        # The probe keeps its name in the build tree only: installed, "test"
        # would shadow the shell's test.
        self.assertFalse(os.path.exists(self.installed("bin/test")))
        self.assertTrue(os.path.isfile(os.path.join(BUILD_DIR, "bin", "test")))

    def test_installed_sample_names_the_service_folders(self):
        with open(os.path.join(self.etc, "tarvex", "tarvex.cfg")) as f:
            text = f.read()
        for line in ("logfile /var/log/tarvex/tarvex.log",
                     "userlog /var/log/tarvex/tarvex-users.log",
                     "pidfile /run/tarvex/tarvex.pid", "rereadfailure keep"):
            self.assertRegex(text, r"(?m)^%s$" % re.escape(line))
        # It names the installed programs, not the build tree's.
        for build_path in ("tools/", "build/", "scripts/"):
            self.assertNotIn(build_path, text)
        with open(os.path.join(self.root, "lib/systemd/system/tarvex.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=%s/sbin/tarvex %s/tarvex/tarvex.cfg\n"
                      % (self.prefix, self.etc[len(self.stage):]), unit)
        # A reload checks the file in force before the hang-up.
        self.assertIn("ExecReload=%s/bin/tarvex-check --running /run/tarvex/running-config\n"
                      "ExecReload=/bin/kill -HUP $MAINPID\n" % self.prefix, unit)
        self.assertNotRegex(unit, r"@[A-Z_]+@")

    def test_check_tool_reads_the_installed_sample(self):
        sample = os.path.join(self.etc, "tarvex", "tarvex.cfg")
        p = subprocess.run([self.installed("bin/tarvex-check"), sample], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # The installed tool found the installed rsa module.
        self.assertNotIn("rsa module not found", p.stderr)

    def sample_for_a_test(self, folder):
        """The installed sample with a free port and the state paths moved into
        folder; its local clients go through the example module's handler,
        named by its bare name as an administrator would."""
        with open(os.path.join(self.etc, "tarvex", "tarvex.cfg")) as f:
            text = f.read()
        port = free_port()
        text, n_bind = re.subn(r"(?m)^bind .*$", "bind 127.0.0.1:%d" % port, text)
        text = text.replace("/var/log/tarvex/", folder + "/").replace("/run/tarvex/", folder + "/")
        text, n_user = re.subn(r"(?m)^\[User:local\]$", "[User:local]\nhandler example 9", text)
        self.assertEqual((n_bind, n_user), (1, 1), "the sample changed shape")
        return text, port

    def test_installed_daemon_runs_on_the_installed_sample(self):
        server = loopback_server(QuietHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        # The daemon runs in a folder of its own, with its state in another.
        work = tempfile.mkdtemp(prefix="tarvex-installed-")
        self.addCleanup(shutil.rmtree, work, True)
        text, port = self.sample_for_a_test(work)
        d = Daemon(text, binary=self.installed("sbin/tarvex"), logfile=None)
        self.addCleanup(d.stop)
        d.wait_listening(port)
        url = "http://127.0.0.1:%d/" % server.server_address[1]
        p = run_curl(["-s", "--max-time", "10", "--socks5", "127.0.0.1:%d" % port, url],
                     timeout=20, daemon=d)
        self.assertEqual(p.stdout, b"installed\n")
        self.assertIn("Loading RSA dll", d.stdout())
        self.assertNotIn("Failed loading RSA dll", d.stdout())
        def written(name):
            path = os.path.join(work, name)
            return os.path.exists(path) and os.path.getsize(path) > 0
        for name in ("tarvex.pid", "tarvex.log", "tarvex-users.log"):
            self.assertTrue(wait_until(lambda: written(name)), name)

    def test_build_tree_daemon_does_not_see_the_installed_modules(self):
        # The same file fails for the daemon of the build tree: the installed
        # daemon found the example module in its own module folder.
        work = tempfile.mkdtemp(prefix="tarvex-installed-")
        self.addCleanup(shutil.rmtree, work, True)
        text, _ = self.sample_for_a_test(work)
        d = Daemon(text, binary=TARVEX, logfile=None)
        self.addCleanup(d.stop)
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("Can't open handler dll 'example'", d.stdout())

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_passes_systemd_analyze_verify(self):
        with open(self.installed("lib/systemd/system/tarvex.service")) as f:
            unit = f.read()
        # The unit names the daemon and the check where they will be; verify
        # wants them there.
        for rel in ("sbin/tarvex ", "bin/tarvex-check "):
            for before in (" ", "="):
                unit = unit.replace(before + self.prefix + "/" + rel,
                                    before + self.installed(rel.strip()) + " ")
        folder = tempfile.mkdtemp(prefix="tarvex-unit-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "tarvex.service")
        with open(path, "w") as f:
            f.write(unit)
        p = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # Unknown keys and bad values are only warnings: none may be there.
        self.assertNotIn("tarvex.service", p.stdout + p.stderr)

    def test_manual_pages_render_without_warnings(self):
        pages = []
        for folder, _, names in os.walk(self.installed("share/man")):
            pages += [os.path.join(folder, n) for n in names]
        checkers = []
        if shutil.which("groff"):
            checkers.append(["groff", "-ww", "-t", "-man", "-Tutf8", "-z"])
        if shutil.which("mandoc"):
            checkers.append(["mandoc", "-Tlint", "-W", "warning"])
        if not checkers:
            self.skipTest("neither groff nor mandoc is installed")
        for page in pages:
            for checker in checkers:
                with self.subTest(page=os.path.basename(page), checker=checker[0]):
                    p = subprocess.run(checker + [page], capture_output=True, text=True,
                                       timeout=30)
                    self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
