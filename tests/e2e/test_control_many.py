"""tarvexctl for many daemons: list and status merged with each line naming
its daemon, the server list with every daemon's own key, login and password
file, and the rolling reread and sendconfig that stop at the first failure."""

import os
import re
import shutil
import tempfile

from controlutil import KEY, LOGIN, PASSWORD, TARVEXCTL, ControlTest, OlderDaemon, ctl_env, \
    run_tarvexctl, wait_control_listening
from harness import connect, free_port
from socksutil import Server, digest_b64, echo, ipv4_request, read_socks5_reply, socks5_greet

LOCAL = "[User:local]\nip 127.0.0.0/8\nauth 0\ndefrule allow\n"


def name(port):
    return "127.0.0.1:%d" % port


class Many(ControlTest):
    def setUp(self):
        self.book = tempfile.mkdtemp(prefix="tarvexctl-many-")
        self.addCleanup(shutil.rmtree, self.book, True)

    def write(self, file, text):
        path = os.path.join(self.book, file)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_ctl(self, *args, env=None):
        p = run_tarvexctl([TARVEXCTL, "-t", "5"] + list(args), timeout=60, env=ctl_env(env),
                          cwd=self.book)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def general(self, d):
        """The general settings: the key, login and password of daemon d."""
        return ["-k", d.path("tarvex.key"), "-u", LOGIN, "-p", d.path("pass.txt")]

    def started(self, **kw):
        d = self.start_control(**kw)
        d.port = self.cport
        return d

    def socks_client(self, port, peer):
        s = connect(port)
        self.addCleanup(s.close)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(1, "127.0.0.1", peer.port))
        self.assertEqual(read_socks5_reply(s)[0], 0)
        return s


class ListAndStatus(Many):
    def test_merged_lines_and_each_daemons_own_settings(self):
        peer = Server(echo)
        self.addCleanup(peer.close)
        socks1, socks3 = free_port(), free_port()
        d1 = self.started(socks_port=socks1)
        # The second daemon has a key and a password of its own.
        d2 = self.started(key=os.urandom(32), password="other pass")
        d3 = self.started(socks_port=socks3)
        gone = free_port()
        c1, c3 = self.socks_client(socks1, peer), self.socks_client(socks3, peer)
        servers = self.write("farm.list", "# the farm\n%s\n%s %s - %s  # its own\n\n%s\n%s\n" % (
            name(d1.port), name(d2.port), d2.path("tarvex.key"), d2.path("pass.txt"),
            name(d3.port), name(gone)))

        rc, out, err = self.run_ctl("-l", servers, *self.general(d1), "list")
        self.assertEqual(rc, 2, out + err)
        # The name, a blank, then the line as the daemon sent it.
        line = r"127\.0\.0\.1:%d  \d+ : socks '-' 127\.0\.0\.1:%d -> 127\.0\.0\.1:%d"
        want = [line % (d1.port, c1.getsockname()[1], peer.port),
                re.escape("%s -201 Operation Complete" % name(d1.port)),
                re.escape("%s -201 Operation Complete" % name(d2.port)),
                line % (d3.port, c3.getsockname()[1], peer.port),
                re.escape("%s -201 Operation Complete" % name(d3.port))]
        lines = out.splitlines()
        self.assertEqual(len(lines), len(want), out)
        for rx, got in zip(want, lines):
            self.assertRegex(got, "^%s$" % rx)
        # The daemon that is not there is one line, and the others were asked.
        self.assertEqual(err, "tarvexctl: %s: connection refused by %s\n" % (name(gone),
                                                                             name(gone)))

        # status on those that -s names; the second one's settings from its
        # line in the server list that the settings file names.
        conf = self.write("ctl.conf", "serverlist %s\nkeyfile %s\nlogin %s\npasswordfile %s\n"
                          % (servers, d1.path("tarvex.key"), LOGIN, d1.path("pass.txt")))
        rc, out, err = self.run_ctl("-c", conf, "-s", "%s,%s" % (name(d2.port), name(d3.port)),
                                    "status")
        self.assertEqual(rc, 0, err)
        for port, clients in ((d2.port, "0"), (d3.port, "1")):
            self.assertIn("%s config %s\n" % (name(port), os.path.realpath(
                (d2 if port == d2.port else d3).path("tarvex.cfg"))), out)
            self.assertIn("%s socks-clients %s\n" % (name(port), clients), out)
        self.assertNotIn(name(d1.port), out)
        # One daemon from the list: its own settings, and lines as for one.
        rc, out, err = self.run_ctl("-c", conf, "-s", name(d2.port), "kill", "99")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "tarvexctl: kill refused: -501 Can't find client with id 99\n")

    def test_wrong_lists_and_commands_for_one(self):
        d = self.started()
        one = name(d.port)
        cases = [
            ("%s a b c d\n" % one, ["list"],
             "farm.list:1: expected 'host:port [keyfile [login [passwordfile]]]'"),
            ("%s\n# again\n%s\n" % (one, one), ["list"],
             "farm.list:3: %s is listed already on line 1" % one),
            ("localhost\n", ["list"], "farm.list:1: the server 'localhost' is not host:port"),
            ("# nothing\n", ["list"], "names no daemon"),
        ] + [("%s\n" % one, words, "%s runs on one daemon: choose it with -s host:port"
              % words[0])
             for words in (["kill", "1"], ["switch", "x.cfg"], ["showconfig"], ["shutdown"],
                           ["shell"])]
        for text, words, message in cases:
            with self.subTest(text=text, words=words):
                servers = self.write("farm.list", text)
                rc, out, err = self.run_ctl("-l", servers, *self.general(d), *words)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
        for servers, message in (("%s,,%s" % (one, one), "an empty item"),
                                 ("%s,%s:0" % (one, one), "is not a number from 1 to 65535")):
            rc, out, err = self.run_ctl("-s", servers, *self.general(d), "list")
            self.assertEqual(rc, 2, err)
            self.assertIn(message, err)
        rc, out, err = self.run_ctl("-l", os.path.join(self.book, "missing"), *self.general(d),
                                    "list")
        self.assertEqual(rc, 2)
        self.assertIn("cannot read the server list", err)
        self.assertEqual(d.log().count("Control connection started"), 0)


class Rolling(Many):
    def test_reread_stops_at_the_first_failure(self):
        d1 = self.started(extra_global="rereadfailure keep\n")
        d3 = self.started()
        middles = [
            # what stands in the middle, the exit status, what the summary says of it
            ("refuses", 1, "not on"),
            ("gone", 2, "not on"),
            ("silent", 2, "unknown (the command went out, its answer did not come) on"),
        ]
        for kind, status, said in middles:
            with self.subTest(kind=kind):
                if kind == "refuses":
                    d2 = self.started(extra_global="rereadfailure keep\n")
                    d2.write("tarvex.cfg", d2.read("tarvex.cfg") + "nonsense here\n")
                    port = d2.port
                elif kind == "gone":
                    port = free_port()
                else:
                    old = OlderDaemon(answer=False)
                    self.addCleanup(old.close)
                    port = old.port
                before = d1.log().count("Remote command 'REREAD'")
                rc, out, err = self.run_ctl(
                    "-s", ",".join(name(p) for p in (d1.port, port, d3.port)),
                    *self.general(d1), "reread")
                self.assertEqual(rc, status, out + err)
                self.assertEqual(out, "%s -201 Operation Complete\n" % name(d1.port))
                self.assertEqual(err.splitlines()[-1],
                                 "tarvexctl: reread stopped at its first failure, on %s; the new "
                                 "configuration is in force on: %s; %s: %s; not tried: %s"
                                 % (name(port), name(d1.port), said, name(port), name(d3.port)))
                d1.wait_log(r"Remote command 'REREAD'", count=before + 1)
                if kind == "refuses":
                    self.assertIn("tarvexctl: %s: reread refused: -502 Error rereading config"
                                  % name(port), err)
                    self.assertIsNone(d2.proc.poll())  # it kept its configuration
                if kind == "silent":
                    self.assertEqual(old.commands, [b"REREAD"])
        # The last one was never asked.
        self.assertNotIn("Control connection started", d3.log())
        rc, out, err = self.run_ctl("-s", "%s,%s" % (name(d1.port), name(d3.port)),
                                    *self.general(d1), "reread")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "".join("%s -201 Operation Complete\n" % name(p)
                                      for p in (d1.port, d3.port)))

    def instance(self, common):
        """A daemon whose own lines (its control port) are in instance.cfg,
        which common includes."""
        cport = free_port()
        old_mask = os.umask(0o077)
        try:
            d = self.start(common, files={"tarvex.key": KEY, "pass.txt": PASSWORD + "\n",
                                          "instance.cfg": "controlbind 127.0.0.1:%d\n" % cport})
        finally:
            os.umask(old_mask)
        wait_control_listening(d, cport)
        d.port = cport
        return d

    def test_sendconfig_one_file_for_every_daemon(self):
        common = ("[Global]\n#include <instance.cfg>\nbind 127.0.0.1:0\nlogfile tarvex.log\n"
                  "loglevel 9\ncontrolips 127.0.0.1\ncontrollogin %s\ncontrolpass %s\n"
                  "rsakey tarvex.key\n%s" % (LOGIN, digest_b64(PASSWORD), LOCAL))
        ds = [self.instance(common) for _ in range(3)]
        # The second one lets in one more address than the new file does:
        # its upload is held back, and the push stops there.
        ds[1].write("tarvex.cfg", common.replace("controlips 127.0.0.1\n",
                                                 "controlips 127.0.0.1 127.0.0.2\n"))
        every = ",".join(name(d.port) for d in ds)
        upload = self.write("new.cfg", common.replace("[User:local]", "pidfile new.pid\n"
                                                                      "[User:local]"))
        rc, out, err = self.run_ctl("-s", every, *self.general(ds[0]), "sendconfig", upload)
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(out, "%s -201 Operation Complete\n" % name(ds[0].port))
        self.assertIn("tarvexctl: warning: %s: %s: it changes controlips" % (name(ds[1].port),
                                                                            upload), err)
        self.assertTrue(err.endswith(
            "in force on: %s; not on: %s; not tried: %s\n"
            % (name(ds[0].port), name(ds[1].port), name(ds[2].port))), err)
        with open(upload) as f:
            new = f.read()
        self.assertEqual([d.read("tarvex.cfg") == new for d in ds], [True, False, False])

        # With the second one as the others, the file reaches all three, and
        # each runs with it. The control port, in each one's own included
        # file, holds nothing back.
        ds[1].write("tarvex.cfg", common)
        rc, out, err = self.run_ctl("-s", every, *self.general(ds[0]), "sendconfig", upload)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "".join("%s -201 Operation Complete\n" % name(d.port) for d in ds))
        for d in ds:
            self.assertEqual(d.read("tarvex.cfg"), new)
            self.assertTrue(os.path.exists(d.path("new.pid")))
        # A file that includes others than the running one does is judged by
        # its own lines alone.
        elsewhere = self.write("elsewhere.cfg", new.replace("<instance.cfg>", "<other.cfg>"))
        rc, out, err = self.run_ctl("-s", name(ds[0].port), *self.general(ds[0]), "sendconfig",
                                    elsewhere)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("it has no complete control section (no controlbind)", err)
        self.assertEqual(ds[0].read("tarvex.cfg"), new)
