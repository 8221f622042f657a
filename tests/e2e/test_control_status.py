"""STATUS, the daemon's own command, on the real daemon and through
tarvexctl: what it tells, how it follows a SWITCH and a changed file, and what
tarvexctl says of a daemon older than it."""

import os
import subprocess
import time

from controlutil import TARVEXCTL, ControlTest, OlderDaemon, RawControl
from harness import WAIT, connect, free_port
from socksutil import Server, echo, ipv4_request, read_socks5_reply, socks5_greet

LOCAL = "[User:local]\nip 127.0.0.0/8\nauth 0\ndefrule allow\n"
KEYS = ["version", "started", "uptime", "config", "config-size", "config-modified",
        "config-loaded", "socks-clients", "mapper-clients"]


def local_time(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S %z", time.localtime(seconds))


def parse_status(out):
    """The lines of tarvexctl status as (key, value) pairs, the reply apart."""
    lines = out.splitlines()
    assert lines[-1] == "-201 Operation Complete", out
    return [tuple(l.split(" ", 1)) for l in lines[:-1]]


class Status(ControlTest):
    def test_what_it_tells(self):
        peer = Server(echo)
        self.addCleanup(peer.close)
        socks, tport = free_port(), free_port()
        d = self.start_control(socks_port=socks, extra_global="rereadfailure keep\n"
                                                              "keepmappers on\nkeepalive 300\n"
                                                              "parkidle 7\nproxyips 10.9.9.9 10.1.2.3/16\n",
                               rest=(
            LOCAL + "[TcpMap:web]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
            % (tport, peer.port)))
        d.wait_log(r"Mapper tcp thread")
        s = connect(socks)
        self.addCleanup(s.close)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(1, "127.0.0.1", peer.port))
        self.assertEqual(read_socks5_reply(s)[0], 0)
        m = connect(tport)
        self.addCleanup(m.close)
        m.sendall(b"x")
        self.assertEqual(m.recv(1), b"x")
        # A file with a known time and size, the daemon's one in force.
        cfg = d.path("tarvex.cfg")
        os.utime(cfg, (1700000000, 1700000000))

        rc, out, err = self.ctl(d, "status")
        self.assertEqual(rc, 0, err)
        status = parse_status(out)
        self.assertEqual([k for k, _ in status], KEYS + ["setting"] * 5, out)
        v = dict(status)
        version = subprocess.run([TARVEXCTL, "--version"], capture_output=True, timeout=WAIT)
        self.assertEqual("tarvexctl %s\n" % v["version"], version.stdout.decode())
        started = time.mktime(time.strptime(v["started"][:19], "%Y-%m-%d %H:%M:%S"))
        self.assertLess(abs(started + int(v["uptime"]) - time.time()), 5, out)
        self.assertEqual(v["config"], os.path.realpath(cfg))
        self.assertEqual(v["config-size"], str(os.path.getsize(cfg)))
        self.assertEqual(v["config-modified"], local_time(1700000000))
        self.assertEqual((v["socks-clients"], v["mapper-clients"]), ("1", "1"), out)
        self.assertEqual([value for k, value in status if k == "setting"],
                         ["rereadfailure keep", "keepmappers on", "keepalive 300",
                          "parkidle 7", "proxyips 10.9.9.9 10.1.0.0/16"])

        # After a SWITCH it tells the other file, loaded since, and its
        # settings (none of the opt-in ones here).
        d.write("other.cfg", d.read("tarvex.cfg").replace("rereadfailure keep\n", "")
                .replace("keepmappers on\n", "").replace("keepalive 300\n", "")
                .replace("parkidle 7\n", "").replace("proxyips 10.9.9.9 10.1.2.3/16\n", ""))
        loaded = v["config-loaded"]
        time.sleep(1.1)  # the times are to the second
        self.assertEqual(self.ctl(d, "switch", "other.cfg")[0], 0)
        v = dict(parse_status(self.ctl(d, "status")[1]))
        self.assertEqual(v["config"], os.path.realpath(d.path("other.cfg")))
        self.assertGreater(v["config-loaded"], loaded)
        self.assertNotIn("setting", v)
        # A file gone: its size and time unknown, the rest as before.
        os.remove(d.path("other.cfg"))
        v = dict(parse_status(self.ctl(d, "status")[1]))
        self.assertEqual((v["config-size"], v["config-modified"]), ("-", "-"))

    def test_lines_on_the_wire(self):
        # One message per line, each ended by a line feed and without a zero
        # byte, then the reply; a path's control characters and backslashes
        # cannot end its line or pass for escapes.
        d = self.start_control()
        d.write("od\\d\n.cfg", d.read("tarvex.cfg"))
        c = RawControl(self.cport)
        self.addCleanup(c.close)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        self.assertEqual(c.command(b"SWITCH od\\d\n.cfg"), b"-201 Operation Complete\0")
        lines, reply = c.lines(b"STATUS")
        self.assertEqual(reply, b"-201 Operation Complete\0")
        for line in lines:
            self.assertRegex(line, rb"\A[a-z-]+ [^\x00-\x1f\x7f]+\n\Z")
        self.assertIn(b"config " + os.path.realpath(d.dir).encode() + b"/od\\x5cd\\x0a.cfg\n",
                      lines)
        # The connection goes on.
        self.assertEqual(c.command(b"LIST"), b"-201 Operation Complete\0")

    def test_a_daemon_older_than_status(self):
        d = self.start_control()  # for the key and password files
        for answer, text in (
                (True, "tarvexctl: status refused: -599 Unknown command. Quit Connection (the "
                       "daemon is older than the STATUS command and does not know it; it has "
                       "closed the connection)\n"),
                (False, "tarvexctl: the daemon closed the connection on STATUS: a daemon older "
                        "than the STATUS command does that (127.0.0.1:%d)\n")):
            with self.subTest(answer=answer):
                old = OlderDaemon(answer)
                self.addCleanup(old.close)
                rc, out, err = self.ctl(d, "status", port=old.port)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertEqual(err, text.replace("%d", str(old.port)))
                self.assertEqual(old.commands, [b"STATUS"])
