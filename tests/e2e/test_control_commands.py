"""The control commands through tarvexctl on the real daemon: LIST, KILL,
REREAD, SWITCH, SHOWCONFIG, SENDCONFIG, SHUTDOWN, and tarvexctl's own usage."""

import os
import pty
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import threading
import time

from controlutil import LOGIN, PASSWORD, TARVEXCTL, UPLOAD_MOST, ControlTest, RawControl, Shell, \
    ctl_command, ctl_env, frame, run_tarvexctl, wait_control_listening, wait_sessions_closed
from harness import (WAIT, bind_any_port, connect, free_port, ran_out_of_ports, skip_for_ports,
                     wait_until)
from socksutil import Server, UdpEcho, client_tag, digest_b64, echo, ipv4_request, \
    read_socks5_reply, socks5_greet, socks5_login, user_log_fields

echo_handler = echo

# odd's user name holds a quote and a tab, which a Logins line allows.
ALICE = "[Logins]\nalice alice %s\nodd o'ne\tx %s\n[User:local]\nip 127.0.0.0/8\nauth 2\n" \
        "logins alice odd\ndefrule allow\n" % (digest_b64("wonderland"), digest_b64("odd-pw"))


def padded(text, size):
    """text followed by comment lines up to exactly size bytes."""
    data = text.encode()
    while len(data) < size:
        n = min(size - len(data), 80)
        data += (b";" + b"x" * (n - 2) + b"\n") if n >= 2 else b"\n"
    return data


def temp_files(d):
    return [n for n in os.listdir(d.dir) if re.fullmatch(r"tarvex[A-Za-z0-9]{6}", n)]


class Clients(ControlTest):
    def setUp(self):
        self.socks = free_port()
        self.d = self.start_control(socks_port=self.socks, rest=ALICE)
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)

    def relaying_client(self, user="alice", password="wonderland"):
        s = connect(self.socks)
        self.assertEqual(socks5_greet(s, (2,)), b"\x05\x02")
        self.assertEqual(socks5_login(s, user, password), b"\x01\x00")
        s.sendall(ipv4_request(1, "127.0.0.1", self.echo.port))
        self.assertEqual(read_socks5_reply(s)[0], 0)
        s.sendall(b"ping")
        self.assertEqual(s.recv(4), b"ping")
        return s

    def half_logged_in(self, name):
        """A client that sent its user name and holds back the password,
        once the daemon has read the name and waits for the password."""
        s = connect(self.socks)
        self.assertEqual(socks5_greet(s, (2,)), b"\x05\x02")
        s.sendall(bytes([1, len(name)]) + name + b"\x08")
        self.d.wait_log(r"<127\.0\.0\.1:%d>: .*Requesting 8 bytes" % s.getsockname()[1])
        return s

    def raw_list(self):
        """The LIST lines as the daemon sends them."""
        c = RawControl(self.cport)
        self.addCleanup(c.close)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        lines, reply = c.lines(b"LIST")
        self.assertEqual(reply, b"-201 Operation Complete\0")
        return lines

    def test_list_and_kill(self):
        rc, out, err = self.ctl(self.d, "list")
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        s = self.relaying_client()
        rc, out, err = self.ctl(self.d, "list")
        self.assertEqual(rc, 0, err)
        m = re.fullmatch(r" (\d+) : socks 'alice' 127\.0\.0\.1:%d -> 127\.0\.0\.1:%d\n"
                         r"-201 Operation Complete\n" % (s.getsockname()[1], self.echo.port), out)
        self.assertTrue(m, out)
        # A user name is the client's own text. It is listed only once its
        # login passed, so a client that never logs in cannot put a forged
        # name or line into the list; and it is written as the user log
        # writes it, the quote escaped too, so it cannot close its quotes.
        evil = self.half_logged_in(b"ev' 1.2.3.4:5 -> 6.7.8.9:10\n 1 : socks 'x")
        odd = self.relaying_client("o'ne\tx", "odd-pw")
        listed = b"".join(self.raw_list())
        self.assertEqual(listed.count(b"\n"), 3, listed)
        self.assertIn(b" : socks '-' 127.0.0.1:%d -> 0.0.0.0:0\n" % evil.getsockname()[1], listed)
        self.assertIn(b" : socks 'o\\x27ne\\x09x' 127.0.0.1:%d -> 127.0.0.1:%d\n"
                      % (odd.getsockname()[1], self.echo.port), listed)
        # tarvexctl shows the daemon's escapes as they are, not escaped again.
        rc, out, err = self.ctl(self.d, "list")
        self.assertIn(" : socks 'o\\x27ne\\x09x' 127.0.0.1:", out, err)
        evil.close()
        odd.close()
        rc, out, err = self.ctl(self.d, "kill", m.group(1))
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        s.settimeout(WAIT)
        self.assertEqual(s.recv(10), b"")
        # The killed client still ends as every client does.
        self.assertIsNotNone(user_log_fields(self.d, client_tag(s)))
        s.close()
        rc, out, err = self.ctl(self.d, "kill", m.group(1))
        self.assertEqual(rc, 1)
        self.assertIn("-501 Can't find client with id %s" % m.group(1), err)

    def test_ids_that_name_no_client_keep_the_connection(self):
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        for text, shown in ((b"KILL 0", 0), (b"KILL -3", -3), (b"KILL word", 0),
                            (b"KILL  +999999x", 999999), (b"KILL ", 0)):
            with self.subTest(text=text):
                self.assertEqual(c.command(text),
                                 b"-501 Can't find client with id %d\0" % shown)
        self.assertEqual(c.command(b"LIST"), b"-201 Operation Complete\0")
        c.close()


class Commands(ControlTest):
    def test_command_words(self):
        d = self.start_control()
        # text, reply, whether the connection stays, what the log shows
        cases = [
            (b"LIST ", b"-599 Unknown command. Quit Connection", False,
             r"Config Error: unknown command 'LIST '"),
            (b"list", b"-599 Unknown command. Quit Connection", False, None),
            (b"KILL", b"-599 Unknown command. Quit Connection", False, None),
            (b"SWITCH", b"-599 Unknown command. Quit Connection", False, None),
            # (The log shows the tab escaped.)
            (b"SWITCH  \t ", b"-505 Error switching to new config", True,
             r"Config Error: Error switching command 'SWITCH  \\x09 '"),
            (b"SWITCH " + b"a" * 300, b"-505 Error switching to new config", True, None),
            (b"QUIT", b"-299 Closing connection by request", False, None),
        ]
        for text, reply, stays, logged in cases:
            with self.subTest(text=text):
                c = RawControl(self.cport)
                self.assertEqual(c.login(), b"-200 Authentication ok\0")
                self.assertEqual(c.command(text), reply + b"\0")
                if stays:
                    self.assertEqual(c.command(b"LIST"), b"-201 Operation Complete\0")
                else:
                    self.assertTrue(c.closed())
                c.close()
                if logged:
                    d.wait_log(logged)

    def test_reread(self):
        d = self.start_control()
        d.write("tarvex.cfg", d.read("tarvex.cfg") + "; changed\n")
        rc, out, err = self.ctl(d, "reread")
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        d.wait_log(r"Reading config from tarvex\.cfg")
        d.write("tarvex.cfg", d.read("tarvex.cfg") + "nonsense here\n")
        rc, out, err = self.ctl(d, "reread")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "tarvexctl: reread refused: -502 Error rereading config "
                              "(the daemon ends after a failed re-read unless "
                              "rereadfailure keep is set; its log says why)\n")
        # The daemon ends as after a failed re-read by signal, with its clean-up.
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("Rereading config file failed, Bailing out", d.log())
        self.assertIn("Clean up completed", d.log())

    def test_rereads_from_both_threads_at_once(self):
        # The re-read loop and the control thread both load; never together.
        d = self.start_control()
        stop = threading.Event()

        def hang_ups():
            while not stop.is_set():
                d.signal(signal.SIGHUP)
                time.sleep(0.005)

        t = threading.Thread(target=hang_ups)
        t.start()
        try:
            for _ in range(6):
                rc, out, err = self.ctl(d, "reread")
                self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        finally:
            stop.set()
            t.join()
        self.assertIsNone(d.proc.poll())
        self.assertEqual(self.ctl(d, "list")[0], 0)

    def test_switch(self):
        d = self.start_control()
        original = d.read("tarvex.cfg")
        rc, out, err = self.ctl(d, "switch", "missing.cfg")
        self.assertEqual(rc, 1)
        self.assertIn("-505 Error switching to new config", err)
        self.assertEqual(self.ctl(d, "showconfig")[1], original)
        other = original + "; the other file\n"
        d.write("other.cfg", other)
        rc, out, err = self.ctl(d, "switch", "other.cfg")
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        self.assertEqual(self.ctl(d, "showconfig")[1], other)
        # Later re-reads, also the signalled ones, read the new file.
        self.assertEqual(self.ctl(d, "reread")[0], 0)
        d.wait_log(r"Reading config from other\.cfg", count=2)

    def test_showconfig_byte_for_byte(self):
        d = self.start_control()
        base = d.read("tarvex.cfg")
        # One full first message, one byte more, several messages, and bytes
        # that are not text.
        for size in (16379, 16380, 40000):
            with self.subTest(size=size):
                data = padded(base, size)
                d.write("tarvex.cfg", data)
                rc, out, err = self.ctl(d, "showconfig", "-o", d.path("copy.cfg"))
                self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
                with open(d.path("copy.cfg"), "rb") as f:
                    self.assertEqual(f.read(), data)
        data = padded(base, 20000)[:-3] + b"\0\xff\n"
        d.write("tarvex.cfg", data)
        p = run_tarvexctl(self._cmd(d, "showconfig"), timeout=30, env=ctl_env())
        self.assertEqual((p.returncode, p.stdout), (0, data), p.stderr)
        self.assertEqual(p.stderr, b"-201 Operation Complete\n")
        # Missing, and a FIFO, which must not hold the control thread: each
        # refused, and the next command is served.
        os.remove(d.path("tarvex.cfg"))
        for make in (lambda: None, lambda: os.mkfifo(d.path("tarvex.cfg"))):
            make()
            rc, out, err = self.ctl(d, "showconfig")
            self.assertEqual(rc, 1)
            self.assertIn("-503 Error sending config", err)
        d.wait_log(r"Control Error: tarvex\.cfg is not a regular file\n")
        self.assertEqual(self.ctl(d, "list")[0], 0)

    def test_sendconfig(self):
        d = self.start_control()
        os.chmod(d.path("tarvex.cfg"), 0o640)
        base = d.read("tarvex.cfg")
        for size, tail in ((65535, b""), (65536, b"\r\n")):
            with self.subTest(size=size):
                data = padded(base.replace("[Global]\n", "[Global]\npidfile p%d.pid\n" % size),
                              size)
                d.write("upload.cfg", data)
                rc, out, err = self.ctl(d, "sendconfig", "upload.cfg")
                self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
                with open(d.path("tarvex.cfg"), "rb") as f:
                    self.assertEqual(f.read(), data + tail)
                # The daemon runs with it, and the file keeps its mode.
                self.assertTrue(os.path.exists(d.path("p%d.pid" % size)))
                self.assertEqual(stat.S_IMODE(os.stat(d.path("tarvex.cfg")).st_mode), 0o640)
                self.assertEqual(temp_files(d), [])
        before = d.read("tarvex.cfg")
        d.write("bad.cfg", "[Global]\nnonsense here\n")
        rc, out, err = self.ctl(d, "sendconfig", "--force", "bad.cfg")
        self.assertEqual(rc, 1)
        self.assertIn("-504 Error receiving config (the uploaded file does not load: check it "
                      "with tarvex-check", err)
        self.assertEqual(d.read("tarvex.cfg"), before)
        self.assertEqual(temp_files(d), [])
        self.assertIsNone(d.proc.poll())
        self.assertEqual(self.ctl(d, "list")[0], 0)

    def test_transfer_progress_on_a_terminal(self):
        d = self.start_control()
        d.write("upload.cfg", padded(d.read("tarvex.cfg"), 50000))
        master, slave = pty.openpty()
        p = subprocess.run(self._cmd(d, "sendconfig", d.path("upload.cfg")), stderr=slave,
                           stdout=slave, timeout=30, env=ctl_env())
        os.close(slave)
        shown = b""  # standard output and standard error on one terminal
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                shown += chunk
        except OSError:
            pass
        os.close(master)
        if p.returncode != 0 and ran_out_of_ports(shown.decode(errors="replace")):
            skip_for_ports("tarvexctl's connect")
        self.assertEqual(p.returncode, 0)
        # The progress line ends before the reply begins.
        self.assertIn(b"sendconfig: 50000 of 50000 bytes (100%)\r\n-201 Operation Complete", shown)

    def test_shutdown(self):
        d = self.start_control()
        rc, out, err = self.ctl(d, "shutdown")
        self.assertEqual((rc, out), (0, "-202 See You later...\n"), err)
        self.assertEqual(d.wait_exit(), 0)
        log = d.log()
        self.assertLess(log.index("Remote command 'SHUTDOWN'"), log.index("Clean up completed"))
        self.assertFalse(os.path.exists(d.path("tarvex.pid")))

    def _cmd(self, d, *args):
        return [TARVEXCTL, "-s", "127.0.0.1:%d" % self.cport, "-k", d.path("tarvex.key"),
                "-u", LOGIN, "-p", d.path("pass.txt")] + list(args)


class Usage(ControlTest):
    def test_wrong_usage_and_no_connection(self):
        d = self.start_control()
        silent = socket.socket()  # accepts into its queue and never answers
        bind_any_port(silent, "127.0.0.1")
        silent.listen(1)
        self.addCleanup(silent.close)
        cases = [
            ([], "no command given"),
            (["frob"], "unknown command 'frob'"),
            (["kill"], "usage: kill ID"),
            (["showconfig", "-x", "f"], "usage: showconfig [-o FILE]"),
            (["sendconfig", "missing.cfg"], "cannot open missing.cfg"),
            (["-t", "0", "list"], "bad time-out"),
            (["-s", "127.0.0.1", "list"], "is not host:port"),
            (["-s", "127.0.0.1:99999", "list"],
             "the port of '127.0.0.1:99999' is not a number from 1 to 65535"),
            (["-s", "127.0.0.1:%d" % free_port(), "list"], "connection refused"),
            (["-s", "127.0.0.1:%d" % silent.getsockname()[1], "-t", "1", "list"],
             "tarvexctl: time-out waiting for the daemon's greeting (127.0.0.1:%d)\n"
             % silent.getsockname()[1]),
            (["-k", "pass.txt", "list"], "shorter than the module's 32-byte key"),
            # A password file without an end of line is not read for ever.
            (["-p", "/dev/zero", "list"], "password file /dev/zero is too long"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.ctl(d, *args)
                self.assertEqual(rc, 2, out + err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(text, err)

    def test_settings_file_and_password_sources(self):
        d = self.start_control()
        d.write("ctl.conf", "# client settings\nserver 127.0.0.1:%d\nkeyfile %s\nlogin %s\n"
                            "passwordfile %s\ntimeout 5\n"
                % (self.cport, d.path("tarvex.key"), LOGIN, d.path("pass.txt")))
        p = run_tarvexctl([TARVEXCTL, "-c", d.path("ctl.conf"), "list"], timeout=30,
                          env=ctl_env())
        self.assertEqual((p.returncode, p.stdout), (0, b"-201 Operation Complete\n"), p.stderr)
        p = run_tarvexctl([TARVEXCTL, "list"], timeout=30,
                          env=ctl_env({"TARVEXCTL_CONF": d.path("ctl.conf")}))
        self.assertEqual(p.returncode, 0, p.stderr)
        # The password from the environment; no terminal and nothing else fails.
        rc, out, err = self.ctl(d, "list", password=None, env={"TARVEXCTL_PASSWORD": PASSWORD})
        self.assertEqual(rc, 0, err)
        p = subprocess.run(self._no_password(d), capture_output=True, timeout=30, env=ctl_env(),
                           start_new_session=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"no password", p.stderr)
        # What is wrong without the daemon is said before a password is asked.
        p = subprocess.run(self._no_password(d)[:1] + self._no_password(d)[3:],
                           capture_output=True, timeout=30, env=ctl_env(), start_new_session=True)
        self.assertEqual((p.returncode, p.stderr),
                         (2, b"tarvexctl: no daemon given: -s host:port or 'server' in the client "
                             b"settings\n"))

    def _no_password(self, d):
        return [TARVEXCTL, "-s", "127.0.0.1:%d" % self.cport, "-k", d.path("tarvex.key"),
                "-u", LOGIN, "list"]


class MapperClients(ControlTest):
    def test_list_and_kill_reach_mapper_clients(self):
        echo, uecho = Server(echo_handler), UdpEcho("127.0.0.1")
        self.addCleanup(echo.close)
        self.addCleanup(uecho.close)
        tport, uport, sport = free_port(), free_port(socket.SOCK_DGRAM), free_port()
        d = self.start_control(socks_port=sport, rest=(
            "[User:local]\nip 127.0.0.0/8\nauth 0\ndefrule allow\n"
            "[TcpMap:web]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
            "[UdpMap:dns]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
            % (tport, echo.port, uport, uecho.port)))
        d.wait_log(r"Mapper udp thread")
        tcp = connect(tport)
        tcp.sendall(b"over tcp")
        self.assertEqual(tcp.recv(64), b"over tcp")
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(WAIT)
        bind_any_port(udp, "127.0.0.1")
        self.addCleanup(udp.close)
        udp.sendto(b"over udp", ("127.0.0.1", uport))
        self.assertEqual(udp.recv(64), b"echo:over udp")
        s = connect(sport)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(1, "127.0.0.1", echo.port))
        self.assertEqual(read_socks5_reply(s)[0], 0)

        rc, out, err = self.ctl(d, "list")
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[-1], "-201 Operation Complete")
        want = [r" (\d+) : socks '-' 127\.0\.0\.1:%d -> 127\.0\.0\.1:%d" % (s.getsockname()[1],
                                                                           echo.port),
                r" (\d+) : tcp map 127\.0\.0\.1:%d -> 127\.0\.0\.1:%d" % (tcp.getsockname()[1],
                                                                         echo.port),
                r" (\d+) : udp map 127\.0\.0\.1:%d -> 127\.0\.0\.1:%d" % (udp.getsockname()[1],
                                                                         uecho.port)]
        ids = []
        for rx in want:
            m = [re.fullmatch(rx, l) for l in lines if re.fullmatch(rx, l)]
            self.assertEqual(len(m), 1, (rx, out))
            ids.append(m[0].group(1))
        # SOCKS clients come first, then the mappers' clients.
        self.assertTrue(lines[0].startswith(" %s : socks" % ids[0]), out)

        for cid in ids[1:]:
            rc, out, err = self.ctl(d, "kill", cid)
            self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        self.assertEqual(tcp.recv(10), b"")
        self.assertIsNotNone(user_log_fields(d, client_tag(tcp)))
        # The UDP mapper goes on: the sender's next datagram makes a new client.
        self.assertTrue(wait_until(lambda: " %s : udp map" % ids[2] not in self.ctl(d, "list")[1]))
        udp.sendto(b"again", ("127.0.0.1", uport))
        self.assertEqual(udp.recv(64), b"echo:again")
        rc, out, err = self.ctl(d, "list")
        self.assertIn(" : udp map 127.0.0.1:%d ->" % udp.getsockname()[1], out)
        self.assertNotIn(" %s : udp map" % ids[2], out)
        self.assertIn(" %s : socks" % ids[0], out)  # the SOCKS client was left alone
        tcp.close()
        s.close()


def limit_file_size(size):
    """A preexec_fn: files of the process grow to size bytes at most, and a
    write beyond fails (EFBIG) instead of ending the process."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


class Uploads(ControlTest):
    def test_an_upload_that_would_cut_off_the_control_connection_wants_force(self):
        d = self.start_control()
        base = d.read("tarvex.cfg")
        new_port = free_port()
        moved = base.replace("controlbind 127.0.0.1:%d" % self.cport,
                             "controlbind 127.0.0.1:%d" % new_port)
        cases = [
            ("no control section", "[Global]\nbind 0\n#include <more.cfg>\n",
             "it has no complete control section (no controlbind, controlips, controllogin, "
             "controlpass, rsakey): with it the daemon has no control connection (the files it "
             "includes are not seen here)"),
            ("other controlips", base.replace("controlips 127.0.0.1", "controlips 10.9.9.9 ; lab"),
             "it changes controlips from '127.0.0.1' to '10.9.9.9'"),
            ("moved listener", moved, "it moves the control listener from 127.0.0.1:%d to "
                                      "127.0.0.1:%d" % (self.cport, new_port)),
        ]
        for name, text, warning in cases:
            with self.subTest(name):
                d.write("up.cfg", text)
                rc, out, err = self.ctl(d, "sendconfig", "up.cfg")
                self.assertEqual(rc, 1, out + err)
                self.assertIn("tarvexctl: warning: up.cfg: " + warning + "\n", err)
                self.assertIn("sendconfig held back", err)
                self.assertEqual(d.read("tarvex.cfg"), base)
        self.assertNotIn("Received config receive request", d.log())
        # A file that keeps the control section as it is goes up without a word.
        d.write("up.cfg", base.replace("controlips 127.0.0.1", "controlips 127.0.0.1 ; same"))
        rc, out, err = self.ctl(d, "sendconfig", "up.cfg")
        self.assertEqual((rc, out, err), (0, "-201 Operation Complete\n", ""))
        # With --force it goes up all the same, warning included.
        d.write("up.cfg", moved)
        rc, out, err = self.ctl(d, "sendconfig", "--force", "up.cfg")
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        self.assertIn("it moves the control listener", err)
        wait_control_listening(d, new_port)
        self.assertEqual(self.ctl(d, "list", port=new_port)[0], 0)

    def test_a_failed_write_ends_the_connection_once_the_upload_is_in(self):
        # The daemon's files may hold 40000 bytes at most.
        d = self.start_control(loglevel=2, preexec_fn=limit_file_size(40000))
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        self.assertEqual(c.command(b"SENDCONFIG"), b"-150 Start Send config file.\\n\0")
        # The third chunk goes beyond the limit; the last one holds a command
        # word, which must stay upload data.
        pieces = [b";" * 16379, b";" * 16383, b";" * 16383, b"SHUTDOWN"]
        total = sum(len(p) for p in pieces)
        pieces[0] = struct.pack("<I", total) + pieces[0]
        for p in pieces:
            c.send(p, most=UPLOAD_MOST)
        self.assertEqual(c.recv(), b"-504 Error receiving config\0")
        self.assertTrue(c.closed())
        c.close()
        d.wait_log(r"Config Error: Cant write temp file '.*tarvex\w{6}': File too large")
        self.assertNotIn("Remote command 'SHUTDOWN'", d.log())
        self.assertIsNone(d.proc.poll())
        self.assertEqual(temp_files(d), [])
        # tarvexctl names the likely cause.
        d.write("big.cfg", padded(d.read("tarvex.cfg"), 50000))
        rc, out, err = self.ctl(d, "sendconfig", "big.cfg")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("-504 Error receiving config (the daemon could not write or install the "
                      "upload (a full disk, a file-size limit", err)
        self.assertEqual(self.ctl(d, "list")[0], 0)

    def test_an_upload_that_loads_but_cannot_be_installed_ends_the_daemon(self):
        # Files of 65536 bytes at most: the upload of exactly that size is
        # received and loads, but the CR LF that its installation appends
        # cannot be written.
        d = self.start_control(loglevel=2, preexec_fn=limit_file_size(65536))
        base = d.read("tarvex.cfg")
        d.write("up.cfg", padded(base, 65536))
        rc, out, err = self.ctl(d, "sendconfig", "up.cfg")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("-504 Error receiving config", out + err)
        self.assertEqual(d.wait_exit(), 1, d.log())
        self.assertRegex(d.log(), r"Control Error: Cant write to \S*tarvex\.cfg\n")
        self.assertRegex(d.log(), r"Config Error: Cant rename \S*tarvex\w{6} -> \S*tarvex\.cfg\n")
        self.assertEqual(d.read("tarvex.cfg"), base)
        self.assertEqual(temp_files(d), [])

    def test_a_message_that_does_not_decode_ends_the_upload_and_the_connection(self):
        d = self.start_control()
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        self.assertEqual(c.command(b"SENDCONFIG"), b"-150 Start Send config file.\\n\0")
        c.send(struct.pack("<I", 1000) + b";" * 10, most=UPLOAD_MOST)
        c.raw(frame(os.urandom(100)))
        self.assertEqual(c.recv(), b"-504 Error receiving config\0")
        # At once, not after the Global time-out of waiting for a command.
        self.assertTrue(c.closed(timeout=2))
        c.close()
        self.assertEqual(temp_files(d), [])
        self.assertEqual(self.ctl(d, "list")[0], 0)

    def test_an_upload_refused_at_its_start_names_the_folder(self):
        d = self.start_control()
        os.mkdir(d.path("sub"))
        d.write("sub/other.cfg", d.read("tarvex.cfg"))
        self.assertEqual(self.ctl(d, "switch", "sub/other.cfg")[0], 0)
        shutil.rmtree(d.path("sub"))  # no folder to put an upload in, as root or not
        d.write("up.cfg", d.read("tarvex.cfg"))
        rc, out, err = self.ctl(d, "sendconfig", "up.cfg")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("warning: the running configuration cannot be fetched (-503 Error sending "
                      "config)", err)
        self.assertIn("-504 Error receiving config (the daemon cannot create a file beside its "
                      "configuration file: is that folder read-only", err)
        d.wait_log(r"Cant get temp filename")
        self.assertEqual(self.ctl(d, "list")[0], 0)

    def test_showconfig_names_the_file_it_could_not_write(self):
        d = self.start_control()
        d.write("tarvex.cfg", padded(d.read("tarvex.cfg"), 20000))
        p = run_tarvexctl(ctl_command(d, self.cport) + ["showconfig", "-o", d.path("copy.cfg")],
                          timeout=30, env=ctl_env(), preexec_fn=limit_file_size(1000))
        self.assertEqual(p.returncode, 2)
        self.assertRegex(p.stderr.decode(), r"^tarvexctl: cannot write .*/copy\.cfg\.\w{6} \(to "
                                             r"become .*/copy\.cfg\): File too large\n$")
        self.assertFalse([n for n in os.listdir(d.dir) if n.startswith("copy.cfg")])


class ShellSessions(ControlTest):
    def test_worst_status_and_a_session_that_timed_out(self):
        d = self.start_control(timeout=1)
        sh = Shell(self, d)
        sh.command("list", "-201 Operation Complete")
        # Idle past the daemon's time-out: the next command logs in again.
        d.wait_log(r"timeout waiting data for/from control client")
        wait_sessions_closed(self.cport)
        sh.command("list", "-201 Operation Complete", times=2)
        sh.send("kill 0")
        sh.command("list", "-201 Operation Complete", times=3)
        sh.close()
        self.assertEqual(sh.wait(), 1)  # kill 0 was refused
        err = sh.p.stderr.read().decode()
        self.assertIn("tarvexctl: the session timed out (idle for the daemon's timeout); logging "
                      "in again\n", err)
        self.assertIn("tarvexctl: kill refused: -501 Can't find client with id 0\n", err)
        d.wait_log(r"Auth of control connection ok", count=2)
