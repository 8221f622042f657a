"""The process frame on the real binary: command line, the -k/-r sender,
start-up, re-reads and the termination clean-up."""

import base64
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (BUILD_DIR, EXAMPLE_MODULE, TARVEX, DaemonTest, free_port, in_order,
                     wait_until)

BANNER = "Tarvex 1.3 by quorr\n"
BASE = "[Global]\nlogfile tarvex.log\nloglevel 10\nbind 0\n"
SLOW_MODULE = os.path.join(BUILD_DIR, "tests", "slow_load.so")
PRIVATE_KEY = {"key.bin": 0o600}


def usage(self_name):
    return ("You are trying to use <Tarvex by quorr>\n"
            "Command line options : %s <config file name>\n"
            "      To kill tarvex : %s -k pid\n"
            "    To reread config : %s -r pid\n"
            "Default config file is ./tarvex.cfg\n" % (self_name, self_name, self_name))


def run(args, cwd=None):
    p = subprocess.run([TARVEX] + args, cwd=cwd, capture_output=True, text=True, timeout=10)
    return p.returncode, p.stdout


def semaphore_exists(pid):
    return os.path.exists("/dev/shm/sem.tarvex.R%d" % pid)


class CommandLine(unittest.TestCase):
    def test_usage_and_its_exit_code(self):
        for args in (["-?"], ["-h"], ["-help"], ["--help"], ["-k"], ["-r"], ["-r", "1", "2"],
                     ["-k", "1", "2"]):
            with self.subTest(args=args):
                rc, out = run(args)
                self.assertEqual(rc, 1)
                self.assertEqual(out, BANNER + usage(TARVEX))

    def test_version_is_the_banner(self):
        self.assertEqual(run(["--version"]), (0, BANNER))

    def test_a_pid_that_runs_no_daemon_is_not_signalled(self):
        # A stale pid file may name a stranger, or a pid that runs nothing; a
        # left-over semaphore with its pid makes neither a daemon.
        stranger = subprocess.Popen(["sleep", "30"])
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        gone = subprocess.Popen(["true"])
        gone.wait()
        for option, pid, with_fake in (("-k", stranger.pid, False), ("-k", stranger.pid, True),
                                       ("-r", stranger.pid, True), ("-r", gone.pid, True)):
            with self.subTest(option=option, live=pid == stranger.pid, with_fake=with_fake):
                fake = "/dev/shm/sem.tarvex.R%d" % pid
                self.addCleanup(lambda: os.path.exists(fake) and os.remove(fake))
                # A daemon that starts meanwhile clears a fake as stale: then
                # it is written again.
                for _ in range(50):
                    if with_fake:
                        with open(fake, "wb") as f:
                            f.write(bytes(32))
                    rc, out = run([option, str(pid)])
                    if "Cant open sem" not in out:
                        break
                self.assertEqual(rc, 1)
                self.assertEqual(out, BANNER + "PID : %d\n" % pid +
                                 "Process %d is not a running tarvex daemon (it holds no "
                                 "/tarvex.R%d), not signalled\n" % (pid, pid))
                self.assertIsNone(stranger.poll())
                if with_fake and os.path.exists(fake):
                    with open(fake, "rb") as f:
                        self.assertEqual(f.read(), bytes(32))  # never posted

    def test_no_pid(self):
        for args in (["-r", "0"], ["-k", "0"], ["-r", "-5"], ["-r", "abc"]):
            with self.subTest(args=args):
                rc, out = run(args)
                self.assertEqual((rc, out), (1, BANNER + "Failed to get pid\n"))

    def test_pid_file_without_a_number(self):
        d = self._tmpdir()
        with open(os.path.join(d, "bad.pid"), "w") as f:
            f.write("none\n")
        # A FIFO holds no pid either, and is not waited on for a writer.
        os.mkfifo(os.path.join(d, "fifo.pid"))
        for name in ("bad.pid", "fifo.pid"):
            with self.subTest(name):
                rc, out = run(["-r", name], cwd=d)
                self.assertEqual((rc, out), (1, BANNER + "Failed to get pid\n"))

    def test_reread_of_a_pid_that_runs_no_daemon(self):
        pid = os.getpid()  # this test runs no daemon
        rc, out = run(["-r", str(pid)])
        self.assertEqual(rc, 2)
        self.assertEqual(out, BANNER + "PID : %d\n" % pid +
                         "Failed to send reread signal: Cant open sem /tarvex.R%d : 2\n" % pid +
                         "No such file or directory\n")

    def test_kill_of_a_pid_that_is_gone(self):
        p = subprocess.Popen(["true"])
        p.wait()
        rc, out = run(["-k", str(p.pid)])
        self.assertEqual(rc, 3)  # no such process
        self.assertEqual(out, BANNER + "PID : %d\n" % p.pid +
                         "Failed to kill tarvex with pid %d : 3\n" % p.pid + "No such process\n")

    def test_unreadable_configuration_ends_start_up(self):
        d = self._tmpdir()
        rc, out = run(["missing.cfg"], cwd=d)
        self.assertEqual(rc, 1)
        self.assertIn("Failed reading config file missing.cfg\n", out)
        self.assertFalse(os.path.exists(os.path.join(d, "tarvex.pid")))

    def _tmpdir(self):
        import tempfile, shutil
        d = tempfile.mkdtemp(prefix="tarvex-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


class Running(DaemonTest):
    def started(self, config=BASE, **kw):
        d = self.start(config, **kw)
        d.wait_log(r"Waiting for config requests")
        return d

    def pid_of(self, d, name="tarvex.pid"):
        return int(d.read(name))

    def test_start_up_order_and_pid_file(self):
        d = self.started()
        self.assertEqual(d.read("tarvex.pid"), "%d\n" % d.proc.pid)
        self.assertTrue(semaphore_exists(d.proc.pid))
        out = d.stdout()
        self.assertTrue(out.startswith(BANNER + "Initializing Semaphores\nInitializing process control\n"
                                       "Loading RSA dll\nStarting config parsing\n"), out)
        order = ["Control connection not properly configured\n", "Starting mapper threads\n",
                 "Starting main thread\n", "Socks is disabled (bindport is 0)\n",
                 "quorrtarvex is almost started.\n", "Waiting for config requests\n"]
        self.assertTrue(in_order(d.log(), order), d.log())

    def test_default_paths_without_arguments(self):
        d = self.started(args=[])
        self.assertEqual(self.pid_of(d), d.proc.pid)

    def test_reread_by_pid_and_by_pid_file(self):
        d = self.started()
        for n, target in enumerate([str(d.proc.pid), "tarvex.pid", d.path("tarvex.pid")], 1):
            with self.subTest(target=target):
                rc, out = run(["-r", target], cwd=d.dir)
                self.assertEqual((rc, out), (0, BANNER + "PID : %d\n" % d.proc.pid))
                d.wait_log(r"Rereading config file successfull\n", count=n)
        self.assertEqual(d.log().count("Received config reread request"), 3)
        self.assertIsNone(d.proc.poll())

    def test_hangup_asks_for_a_reread(self):
        d = self.started()
        d.signal(signal.SIGHUP)
        d.wait_log(r"Rereading config file successfull\n")

    def test_a_hangup_while_starting_is_not_lost(self):
        # Sent while the first load runs, before the re-read loop waits: a
        # file of nearly the largest size makes that load last a while.
        filler = "# a comment that only makes the file long\n"
        d = self.start(BASE + filler * (4000000 // len(filler)))
        d.wait_stdout(r"Starting config parsing\n")
        d.signal(signal.SIGHUP)
        d.wait_log(r"Received config reread request\n")
        d.wait_log(r"Rereading config file successfull\n")
        self.assertIsNone(d.proc.poll())

    def test_reread_moves_the_pid_file(self):
        d = self.started(BASE + "pidfile first.pid\n")
        self.assertEqual(self.pid_of(d, "first.pid"), d.proc.pid)
        d.write("tarvex.cfg", BASE + "pidfile second.pid\n")
        run(["-r", "first.pid"], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n")
        self.assertFalse(os.path.exists(d.path("first.pid")))
        self.assertEqual(self.pid_of(d, "second.pid"), d.proc.pid)

    def test_links_planted_for_the_pid_file_and_the_logs(self):
        # The pid file is never written through a link; a log is opened
        # through one only in a folder nobody else may write.
        def plant(folder):
            for name in ("victim.pid", "victim.log"):
                with open(os.path.join(folder, name), "w") as f:
                    f.write("precious\n")
            shared = os.path.join(folder, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)  # sticky or not, anybody may plant a link there
            os.symlink("../victim.log", os.path.join(shared, "user.log"))
            os.symlink("victim.pid", os.path.join(folder, "own.pid"))
            os.symlink("real.log", os.path.join(folder, "main.log"))
        d = self.start("[Global]\nlogfile main.log\nuserlog shared/user.log\npidfile own.pid\n"
                       "loglevel 10\nbind 0\n", logfile="real.log", prepare=plant)
        d.wait_log(r"Waiting for config requests")
        d.wait_log(r"Process Error: Pid file 'own\.pid' is a symbolic link, not written\n")
        d.wait_stdout(r"tarvex: the user log shared/user\.log is a symbolic link in a folder "
                      r"others may write: not opened\n")
        for name in ("victim.pid", "victim.log"):
            self.assertEqual(d.read(name), "precious\n")

    def test_failed_reread_ends_the_daemon_with_1(self):
        d = self.started()
        pid = d.proc.pid
        d.write("tarvex.cfg", BASE + "nosuchkey 1\n")
        run(["-r", str(pid)], cwd=d.dir)
        self.assertEqual(d.wait_exit(), 1)
        log = d.log()
        self.assertIn("Rereading config file failed, Bailing out\n", log)
        self.assertEqual(log.count("Clean up completed\n"), 1)
        self.assertFalse(os.path.exists(d.path("tarvex.pid")))
        self.assertFalse(semaphore_exists(pid))

    def test_signals_clean_up_once(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                d = self.started()
                pid = d.proc.pid
                d.signal(sig)
                self.assertEqual(d.wait_exit(), -sig)
                log = d.log()
                self.assertIn("Handling exception %x\n" % sig, log)
                steps = ["Clean up...\n", "Mapper cleared...\n", "Socks cleared...\n",
                         "Semaphores closed...\n", "Clean up completed\n"]
                self.assertTrue(in_order(log, steps), log)
                self.assertEqual(log.count("Clean up...\n"), 1)
                self.assertFalse(os.path.exists(d.path("tarvex.pid")))
                self.assertFalse(semaphore_exists(pid))

    def test_kill_by_pid_and_by_pid_file(self):
        for by_file in (False, True):
            with self.subTest(by_file=by_file):
                d = self.started()
                pid = d.proc.pid
                rc, out = run(["-k", "tarvex.pid" if by_file else str(pid)], cwd=d.dir)
                self.assertEqual((rc, out), (0, BANNER + "PID : %d\n" % pid))
                self.assertEqual(d.wait_exit(), -signal.SIGTERM)
                self.assertEqual(d.log().count("Clean up...\n"), 1)
                self.assertFalse(os.path.exists(d.path("tarvex.pid")))
                self.assertFalse(semaphore_exists(pid))

    def test_a_second_daemon_leaves_the_first_ones_pid_file(self):
        first = self.started()
        # The same pid file: refused before anything is touched.
        rc, out = run(["tarvex.cfg"], cwd=first.dir)
        self.assertEqual(rc, 1, out)
        self.assertIn("Pid file './tarvex.pid' belongs to the running tarvex daemon %d, "
                      "not started\n" % first.proc.pid, out)
        self.assertEqual(self.pid_of(first), first.proc.pid)
        # A pid file of its own: it runs, and neither its start nor its end
        # removes the first one's.
        first.write("other.cfg", BASE.replace("tarvex.log", "other.log") + "pidfile other.pid\n")
        other = subprocess.Popen([TARVEX, "other.cfg"], cwd=first.dir, stdout=subprocess.DEVNULL)
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.kill)
        self.assertTrue(wait_until(lambda: os.path.exists(first.path("other.pid"))))
        self.assertEqual(self.pid_of(first), first.proc.pid)
        other.send_signal(signal.SIGTERM)
        self.assertEqual(other.wait(10), -signal.SIGTERM)
        self.assertFalse(os.path.exists(first.path("other.pid")))
        self.assertEqual(self.pid_of(first), first.proc.pid)

    def test_the_next_start_removes_semaphores_of_killed_daemons(self):
        killed = self.started()
        killed.signal(signal.SIGKILL)
        killed.wait_exit()
        # Left behind (unless a daemon started meanwhile cleared it already).
        self.started()
        self.assertFalse(semaphore_exists(killed.proc.pid))

    def test_a_signal_during_the_first_load_ends_the_daemon(self):
        # The module takes 30 s to load; the signal must not wait for it.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                d = self.start(BASE + "[User]\nip *\nhandler %s 1\n" % SLOW_MODULE)
                self.assertTrue(wait_until(lambda: os.path.exists(d.path("slow_load.started"))))
                d.signal(sig)
                self.assertEqual(d.wait_exit(), -sig)
                self.assertIn("Clean up...\n", d.stdout())
                self.assertFalse(semaphore_exists(d.proc.pid))
                self.assertFalse(os.path.exists(d.path("tarvex.pid")))

    def test_listener_follows_the_bind_port(self):
        port = free_port()
        d = self.started()
        d.write("tarvex.cfg", BASE.replace("bind 0", "bind 127.0.0.1:%d" % port))
        run(["-r", str(d.proc.pid)], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n")
        d.wait_listening(port)
        # Same address and port: the listener is kept as it is.
        run(["-r", str(d.proc.pid)], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n", count=2)
        self.assertNotIn("Main thread shutdowned", d.log())
        d.write("tarvex.cfg", BASE)
        run(["-r", str(d.proc.pid)], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n", count=3)
        self.assertIn("Main thread shutdowned", d.log())

    def test_modules_are_initialised_and_released_across_loads(self):
        with_module = (BASE + "initordinal 1\n[User]\nip *\nhandler %s 10\n[Ext]\n%s xor=7\n"
                       % (EXAMPLE_MODULE, EXAMPLE_MODULE))
        d = self.started(with_module)
        self.assertIn("Ext: Info: example: xor=7 denyport=9 method=0\n", d.log())
        # Still named: kept, and initialised again.
        run(["-r", str(d.proc.pid)], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n")
        self.assertEqual(d.log().count("example: xor=7"), 2)
        self.assertNotIn("Freeing old dll", d.log())
        d.write("tarvex.cfg", BASE)
        run(["-r", str(d.proc.pid)], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n", count=2)
        self.assertIn("Freeing old dll %s\n" % EXAMPLE_MODULE, d.log())

    def control_config(self, port, drop=(), key="key.bin"):
        lines = {"controlbind": "controlbind 127.0.0.1:%d" % port,
                 "controlips": "controlips 127.0.0.1",
                 "controllogin": "controllogin admin",
                 "controlpass": "controlpass " + base64.b64encode(bytes(range(32))).decode(),
                 "rsakey": "rsakey " + key}
        return BASE + "".join(v + "\n" for k, v in lines.items() if k not in drop)

    def test_control_readiness(self):
        cases = [((), True), (("controlpass",), False), (("controllogin",), False),
                 (("controlips",), False), (("rsakey",), False)]
        for drop, ready in cases:
            with self.subTest(drop=drop):
                d = self.started(self.control_config(free_port(), drop),
                                 files={"key.bin": os.urandom(32)}, modes=PRIVATE_KEY)
                log = d.log()
                self.assertEqual("Control connection not properly configured\n" in log, not ready, log)
                self.assertEqual("Starting control thread\n" in log, ready, log)

    def test_control_thread_follows_its_address(self):
        d = self.started(self.control_config(free_port()), files={"key.bin": os.urandom(32)},
                         modes=PRIVATE_KEY)
        run(["-r", "tarvex.pid"], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n")
        self.assertEqual(d.log().count("Starting control thread\n"), 1)
        d.write("tarvex.cfg", self.control_config(free_port()))
        run(["-r", "tarvex.pid"], cwd=d.dir)
        d.wait_log(r"Rereading config file successfull\n", count=2)
        self.assertEqual(d.log().count("Starting control thread\n"), 2)

    def test_bad_rsa_key_fails_the_reading(self):
        fifo_dir = tempfile.mkdtemp(prefix="tarvex-e2e-")
        self.addCleanup(shutil.rmtree, fifo_dir, True)
        fifo = os.path.join(fifo_dir, "fifo.key")
        os.mkfifo(fifo)
        files = {"short.bin": os.urandom(31), "long.bin": os.urandom(40),
                 "zero.bin": bytes(32), "open.bin": os.urandom(32)}
        modes = {"short.bin": 0o600, "long.bin": 0o600, "zero.bin": 0o600, "open.bin": 0o644}
        cases = [("nokey.bin", "Cant open file 'nokey.bin'\n"),
                 ("short.bin", "Cant read whole rsa key\n"),
                 ("long.bin", "Key file 'long.bin' holds 40 bytes, a key is 32\n"),
                 ("zero.bin", "Key file 'zero.bin' holds only zero bytes\n"),
                 ("open.bin", "Permissions 0644 for 'open.bin' are too open"),
                 # Once waited for ever for a writer, or read for ever.
                 (fifo, "%s is not a regular file\n" % fifo),
                 ("/dev/zero", "/dev/zero is not a regular file\n")]
        for key, message in cases:
            with self.subTest(key=key):
                d = self.start(self.control_config(free_port(), key=key), files=files,
                               modes=modes)
                self.assertEqual(d.wait_exit(), 1)
                out = d.stdout() + d.log()
                self.assertTrue(in_order(out, [message, "Error loading RSA key\n",
                                               "Failed reading config file tarvex.cfg\n"]), out)

    def test_an_rsa_module_that_does_not_load_is_explained_in_the_main_log(self):
        # "./rsa.so" is looked for first, then beside the program: a copy of
        # the program, so that the build's own module is not found there.
        bin_dir = tempfile.mkdtemp(prefix="tarvex-e2e-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        binary = shutil.copy(TARVEX, bin_dir)
        d = self.started(self.control_config(free_port()), binary=binary,
                         files={"key.bin": os.urandom(32), "rsa.so": "not a module\n"},
                         modes=PRIVATE_KEY)
        self.assertTrue(in_order(d.stdout(), [
            "Failed loading RSA dll. There will be no control connection\n",
            "./rsa.so: file too short\n"]), d.stdout())
        self.assertIn("Control Error: No control connection without the rsa module: "
                      "./rsa.so: file too short\n", d.log())

    def test_missing_ordinal_fails_the_reading(self):
        d = self.start(BASE + "[User]\nip *\nhandler %s 99\n" % EXAMPLE_MODULE)
        self.assertEqual(d.wait_exit(), 1)
        out = d.stdout() + d.log()
        self.assertIn("Can't load handler function from %s/99 dll\n" % EXAMPLE_MODULE, out)
        self.assertIn("Failed reading config file tarvex.cfg\n", out)


if __name__ == "__main__":
    unittest.main()
