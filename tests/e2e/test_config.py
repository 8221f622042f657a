"""The configuration reader on the real binary: the messages a bad file logs
at start-up and on a re-read, the sample configuration, and the digest and
check tools."""

import base64
import hashlib
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from harness import (BUILD_DIR, RSA_MODULE, SOURCE_DIR, TARVEX, TOOLS, DaemonTest, connect,
                     free_port, in_order, recv_exact)

BASE = "[Global]\nlogfile tarvex.log\nloglevel 10\nbind 0\n"
CHECK = os.path.join(TOOLS, "tarvex-check")
DIGEST = os.path.join(TOOLS, "tarvex-digest")
KEYGEN = os.path.join(TOOLS, "tarvex-keygen")
CTL = os.path.join(TOOLS, "tarvexctl")
BAD_RSA = os.path.join(BUILD_DIR, "tests", "bad_rsa.so")
SAMPLE = os.path.join(SOURCE_DIR, "examples", "tarvex.cfg")


def run(cmd, cwd, stdin=None, stderr=False):
    p = subprocess.run(cmd, cwd=cwd, input=stdin, capture_output=True, text=True, timeout=10)
    return (p.returncode, p.stdout, p.stderr) if stderr else (p.returncode, p.stdout)


class Folder(unittest.TestCase):
    def folder(self, files):
        d = tempfile.mkdtemp(prefix="tarvex-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        for name, text in files.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        return d


# Files that fail at start-up: (name, files, messages expected on standard
# output in this order). Until the Global settings are applied the main log is
# standard output, so every message of the reading shows there.
BAD_FILES = [
    ("unknown key", {"tarvex.cfg": "bind 0\nnosuchkey 1\n"},
     ["Syntax error at tarvex.cfg:2\n"]),
    ("error in an included file",
     {"tarvex.cfg": "bind 0\n#include <inc.cfg>\n", "inc.cfg": "loglevel 1\n[User]\nauth 300"},
     ["Syntax error at inc.cfg:3\n", "Syntax error at tarvex.cfg:2\n"]),
    ("duplicate across an include",
     {"tarvex.cfg": "pidfile a.pid\n#include <inc.cfg>\n", "inc.cfg": "pidfile b.pid\n"},
     ["Multiple pid files defined\n", "Syntax error at inc.cfg:1\n",
      "Syntax error at tarvex.cfg:2\n"]),
    ("include cycle", {"tarvex.cfg": "#include <loop.cfg>\n", "loop.cfg": "#include <loop.cfg>\n"},
     ["Includes nested deeper than 16 levels, loop.cfg not read\n",
      "Syntax error at loop.cfg:1\n", "Syntax error at tarvex.cfg:1\n"]),
    ("missing include", {"tarvex.cfg": "bind 0\n#include <gone.cfg>\n"},
     ["can't open file gone.cfg\n", "Syntax error at tarvex.cfg:2\n"]),
    ("self-referring define", {"tarvex.cfg": "#define A A x\nbind A\n"},
     ["Bufffer overflow in define processing. Try to reduce defines\n",
      "Syntax error at tarvex.cfg:2\n"]),
    ("rule not found", {"tarvex.cfg": "bind 0\n[User]\nrules web\n"},
     ["Rule 'web' not found", "Syntax error at tarvex.cfg:3\n"]),
    ("udp mapper with auth", {"tarvex.cfg": "bind 0\n[UdpMap:x]\nauth 2\n"},
     ["Auth options only valid for tcp portmaps\n", "Syntax error at tarvex.cfg:3\n"]),
    ("mapper port", {"tarvex.cfg": "bind 0\n[TcpMap]\ndest ips relay:65535\n"},
     ["Mapper port '65535' not valid", "Syntax error at tarvex.cfg:3\n"]),
    ("bind without a port", {"tarvex.cfg": "bind 127.0.0.1\n"},
     ["Bind value '127.0.0.1' has no port number\n", "Syntax error at tarvex.cfg:1\n"]),
    ("line over the limit", {"tarvex.cfg": "bind 0\nloglevel" + " " * 250 + "1\n"},
     ["Line too long at tarvex.cfg:2, more than 253 characters\n",
      "Syntax error at tarvex.cfg:2\n"]),
    # Once read for ever at full speed, before the daemon listened or took a signal.
    ("include of a device", {"tarvex.cfg": "bind 0\n#include </dev/zero>\n"},
     ["/dev/zero is not a regular file\n", "can't open file /dev/zero\n",
      "Syntax error at tarvex.cfg:2\n"]),
]

# Needs the rsa module, which sits beside the daemon (not beside the tools).
RSA_KEY_MISSING = ("rsa key missing", {"tarvex.cfg": "bind 0\nrsakey missing.key\n"},
                   ["Cant open file 'missing.key'\n", "Error loading RSA key\n",
                    "Syntax error at tarvex.cfg:2\n"])


class BadFiles(Folder):
    def test_start_up_fails_with_the_reading_messages(self):
        rows = BAD_FILES + ([RSA_KEY_MISSING] if os.path.exists(RSA_MODULE) else [])
        for name, files, messages in rows:
            with self.subTest(name):
                d = self.folder(files)
                rc, out = run([TARVEX, "tarvex.cfg"], d)
                self.assertEqual(rc, 1, out)
                self.assertTrue(in_order(out, messages + ["Failed reading config file tarvex.cfg\n"]),
                                out)
                self.assertFalse(os.path.exists(os.path.join(d, "tarvex.pid")))

    def test_check_tool_reports_the_same_and_starts_nothing(self):
        for name, files, messages in BAD_FILES:
            with self.subTest(name):
                d = self.folder(files)
                rc, out = run([CHECK, "tarvex.cfg"], d)
                self.assertEqual(rc, 1, out)
                self.assertTrue(in_order(out, messages), out)
                self.assertEqual(sorted(os.listdir(d)), sorted(files))


class Tools(Folder):
    def test_digest_of_standard_input_makes_a_working_logins_line(self):
        rc, out = run([DIGEST], tempfile.gettempdir(), stdin="s3cret pass\n")
        self.assertEqual(rc, 0)
        want = base64.b64encode(hashlib.sha256(b"s3cret pass").digest()).decode()
        self.assertEqual(out, want + "\n")
        d = self.folder({"tarvex.cfg": "bind 0\n[Logins]\nbob bob %s\n[User]\nip *\nauth 2\n"
                                       "logins bob\n" % want})
        rc, out = run([CHECK], d)
        self.assertEqual(rc, 0, out)
        self.assertIn("read without errors (1 users, 0 mappers, 0 next servers)", out)

    def test_digest_refuses_a_password_on_the_command_line(self):
        rc, _ = run([DIGEST, "secret"], tempfile.gettempdir())
        self.assertEqual(rc, 2)

    def test_every_tool_explains_itself_and_does_nothing_else(self):
        d = self.folder({})
        for tool in (CHECK, DIGEST, KEYGEN, CTL):
            for flag in ("-h", "--help"):
                with self.subTest(tool=os.path.basename(tool), flag=flag):
                    rc, out = run([tool, flag], d)
                    self.assertEqual(rc, 0)
                    # tarvexctl names itself; the others name the path they were run by.
                    self.assertTrue(out.startswith("usage: " + tool) or
                                    out.startswith("usage: tarvexctl ") and tool == CTL, out)
            with self.subTest(tool=os.path.basename(tool), flag="--version"):
                self.assertEqual(run([tool, "--version"], d),
                                 (0, "%s 1.3\n" % os.path.basename(tool)))
        # Once, a key file named --help was written.
        self.assertEqual(os.listdir(d), [])

    def test_check_says_why_on_standard_output_and_warns_on_standard_error(self):
        d = self.folder({"bad.cfg": "bind 0\n[User]\nip *\ndefrule alow\n",
                         "odd.cfg": "bind 0\n[User]\nip 127.0.0.300 10.0.0.0/8\nauth 2\n"
                                    "logins *\n"})
        rc, out, err = run([CHECK, "bad.cfg"], d, stderr=True)
        self.assertEqual(rc, 1)
        self.assertTrue(in_order(out, ["Syntax error at bad.cfg:4\n",
                                       "bad.cfg:4: defrule is allow or deny, not 'alow'\n"]), out)
        rc, out, err = run([CHECK, "odd.cfg"], d, stderr=True)
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn("warning", out)
        self.assertIn("odd.cfg:3: warning: '127.0.0.300' is no address: it became a host "
                      "pattern", err)
        self.assertIn("odd.cfg:4: warning: auth 2: SOCKS4 clients of this entry log in by user id "
                      "alone", err)

    def test_check_for_a_switch_warns_about_a_file_without_control(self):
        d = self.folder({"maint.cfg": "bind 0\n[User]\nip 127.0.0.1\nauth 0\ndefrule allow\n"})
        self.assertNotIn("warning", run([CHECK, "maint.cfg"], d, stderr=True)[2])
        rc, out, err = run([CHECK, "--switch", "maint.cfg"], d, stderr=True)
        self.assertEqual(rc, 0, out + err)
        self.assertIn("maint.cfg: warning: no control section: a daemon switched to this file (or "
                      "sent it) can no longer be reached over the control connection\n", err)
        self.assertEqual(run([CHECK, "--switch", "maint.cfg", "more.cfg"], d)[0], 2)

    def test_check_refuses_an_rsa_module_that_reports_absurd_sizes(self):
        # Once it allocated the 2 GiB key the module asked for.
        d = self.folder({"tarvex.cfg": "bind 0\nrsakey k.key\n", "k.key": "k" * 32})
        os.chmod(os.path.join(d, "k.key"), 0o600)
        os.symlink(BAD_RSA, os.path.join(d, "rsa.so"))
        rc, out = run([CHECK], d)
        self.assertEqual(rc, 1)
        self.assertTrue(in_order(out, ["The rsa module gives a key size of 2147483647 bytes\n",
                                       "Error loading RSA key\n"]), out)


def reachable_by_others(path):
    """Whether every folder up to path lets others through (a checkout under a
    0700 folder does not)."""
    path = os.path.abspath(path)
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root")
class CheckAsRoot(Folder):
    """Run as root, the check reads with another user's rights; what an include
    brings in from a file only root may read is never shown."""

    def setUp(self):
        try:
            self.nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody")
        self.dir = self.folder({"top.cfg": "bind 0\n#include <secret.cfg>\n",
                                "secret.cfg": "topsecret:$y$salt$hash:19000::\n"})
        os.chmod(self.dir, 0o755)
        os.chmod(os.path.join(self.dir, "top.cfg"), 0o644)
        os.chmod(os.path.join(self.dir, "secret.cfg"), 0o600)
        if not reachable_by_others(self.dir):
            self.skipTest("the temporary folder is below a folder others may not enter")

    def test_the_include_of_a_file_only_root_may_read(self):
        top = os.path.join(self.dir, "top.cfg")
        cases = [
            # owner of top.cfg, options, what stderr says
            ("nobody", [], "the files are read as nobody, who owns top.cfg"),
            ("root", ["--as", "nobody"], None),
        ]
        for owner, options, note in cases:
            with self.subTest(owner=owner, options=options):
                uid = self.nobody.pw_uid if owner == "nobody" else 0
                os.chown(top, uid, -1)
                rc, out, err = run([CHECK] + options + ["top.cfg"], self.dir, stderr=True)
                self.assertEqual(rc, 1, out + err)
                self.assertIn("secret.cfg cannot be read: Permission denied\n", out)
                self.assertIn("can't open file secret.cfg\n", out)
                self.assertNotIn("topsecret", out + err)
                if note:
                    self.assertIn(note, err)
                else:
                    self.assertNotIn("run as root", err)
        # Read with root's own rights, the included line's reason is not shown.
        os.chown(top, 0, -1)
        rc, out, err = run([CHECK, "top.cfg"], self.dir, stderr=True)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("secret.cfg:1: the reason is not shown", out)
        self.assertNotIn("topsecret", out + err)
        self.assertIn("the files are read as root, who owns top.cfg; the user the daemon runs as "
                      "may see otherwise", err)
        self.assertEqual(run([CHECK, "--as", "no-such-user-here", "top.cfg"], self.dir)[0], 2)


class Sample(DaemonTest):
    def test_sample_reads_without_a_warning(self):
        # As whoever runs the test: as root, the check says whose rights it
        # took unless it is told.
        me = pwd.getpwuid(os.geteuid()).pw_name
        rc, out, err = run([CHECK, "--as", me, SAMPLE], os.path.dirname(SAMPLE), stderr=True)
        self.assertEqual(rc, 0, out)
        self.assertEqual(err, "")

    def test_sample_configuration_serves_local_clients(self):
        port = free_port()
        with open(SAMPLE) as f:
            text = f.read()
        self.assertIn("bind 127.0.0.1:1080\n", text)
        d = self.start(text.replace("bind 127.0.0.1:1080\n", "bind 127.0.0.1:%d\n" % port))
        d.wait_listening(port)
        with connect(port) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        self.assertNotIn("Error", d.log())
        self.assertNotIn("Error", d.stdout())
        self.assertEqual(d.read("tarvex.pid"), "%d\n" % d.proc.pid)


class LongLines(DaemonTest):
    def test_a_long_comment_cannot_switch_authentication_off(self):
        port = free_port()
        # Read in 254-character pieces, " auth 0" was once a line of its own.
        comment = ";" + "c" * 253 + " auth 0\n"
        d = self.start(BASE.replace("bind 0", "bind 127.0.0.1:%d" % port) +
                       "[User]\nip 127.0.0.1\nauth 2\n" + comment)
        d.wait_listening(port)
        with connect(port) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\xff")


class Reread(DaemonTest):
    def test_failed_reread_logs_where_it_failed(self):
        d = self.start(BASE)
        d.wait_log(r"Waiting for config requests")
        d.write("tarvex.cfg", BASE + "[Socks]\nup socks5 10.0.0.1 0\nup socks4 10.0.0.2 0\n")
        run([TARVEX, "-r", str(d.proc.pid)], d.dir)
        self.assertEqual(d.wait_exit(), 1)
        self.assertTrue(in_order(d.log(), [
            "Config Error: Duplicate identifier\n", "Config Error: Syntax error at tarvex.cfg:7\n",
            "Config Error: Failed reading config file tarvex.cfg\n"]), d.log())

    def test_a_reread_starts_in_global_again(self):
        # The first file ends inside a User section; the second has no header,
        # so its lines must be Global lines again.
        d = self.start(BASE + "[User]\nip 127.0.0.1\n")
        d.wait_log(r"Waiting for config requests")
        d.write("tarvex.cfg", "logfile tarvex.log\nloglevel 10\nbind 0\n")
        run([TARVEX, "-r", str(d.proc.pid)], d.dir)
        d.wait_log(r"Rereading config file successfull\n")
        self.assertIsNone(d.proc.poll())


if __name__ == "__main__":
    unittest.main()
