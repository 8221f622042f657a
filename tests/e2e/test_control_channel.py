"""The control channel on the real daemon: who gets in, the frames, replays,
the pause after a refused login, and a control address that moves."""

import os
import select
import signal
import socket
import struct
import threading
import time

from controlutil import KEY, LOGIN, PASSWORD, ControlTest, RawControl, Shell, frame, listening, \
    wait_control_listening
from harness import bind_any_port, WAIT, connect, free_port, wait_until


class Login(ControlTest):
    def test_logins_through_tarvexctl(self):
        d = self.start_control(files={"wrong.txt": "not it\n", "other.key": bytes(32)})
        os.chmod(d.path("wrong.txt"), 0o600)
        cases = [
            # name, options, exit code, text expected on stdout or stderr
            ("right", {}, 0, "-201 Operation Complete"),
            ("wrong password", {"extra": ["-p", d.path("wrong.txt")]}, 1,
             "login refused: -500 Authentication error"),
            ("wrong case", {"login": LOGIN.upper()}, 1, "login refused: -500 Authentication error"),
            ("other key", {"key": "other.key"}, 2, "key mismatch"),
        ]
        for name, kw, code, text in cases:
            with self.subTest(name):
                rc, out, err = self.ctl(d, "list", **kw)
                self.assertEqual(rc, code, out + err)
                self.assertIn(text, out + err)
                if code:
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
        # Each refusal is logged with the client's address.
        d.wait_log(r"<127\.0\.0\.1:\d+>: Control Error:  Error in authentication", count=3)

    def test_login_texts_the_daemon_refuses(self):
        d = self.start_control()
        for text in (b"admin" + PASSWORD.encode(), b"admin:", b":" + PASSWORD.encode(),
                     b"admin :" + PASSWORD.encode(), b"admin:" + PASSWORD.encode() + b" "):
            with self.subTest(text=text):
                c = RawControl(self.cport)
                self.assertEqual(c.login(text), b"-500 Authentication error\0")
                self.assertTrue(c.closed())
                c.close()
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        self.assertEqual(c.command(b"QUIT"), b"-299 Closing connection by request\0")
        self.assertTrue(c.closed())

    def test_a_refused_login_is_answered_after_a_second_and_holds_nobody_up(self):
        d = self.start_control()
        wrong, right = RawControl(self.cport), RawControl(self.cport)
        t0 = time.monotonic()
        wrong.send(b"admin:wrong")
        self.assertEqual(right.login(), b"-200 Authentication ok\0")
        served = time.monotonic() - t0
        self.assertEqual(wrong.recv(), b"-500 Authentication error\0")
        refused = time.monotonic() - t0
        self.assertGreaterEqual(refused, 0.9)
        self.assertLess(served, refused)
        self.assertTrue(wrong.closed())
        right.close()
        wrong.close()

    def test_the_login_frames_length_is_not_logged(self):
        # At log level 9 every decoded frame's length is logged, but the
        # login's would tell the password's length.
        d = self.start_control()
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        self.assertEqual(c.command(b"LIST"), b"-201 Operation Complete\0")
        c.close()
        d.wait_log(r"Decodind done\. Result is \d+ len, rc is 0")
        d.wait_log(r"Remote command 'LIST'")
        self.assertEqual(d.log().count("Decodind done"), 1, d.log())

    def test_addresses_outside_controlips_are_closed_without_a_word(self):
        d = self.start_control(ips="127.0.0.2 nohost.invalid")
        s = connect(self.cport)
        self.assertEqual(s.recv(100), b"")
        s.close()
        d.wait_log(r"Control Error: Wrong ip adress 127\.0\.0\.1 of control client")
        # tarvexctl names the likely cause of a connection closed before the greeting.
        rc, out, err = self.ctl(d, "list")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("while waiting for the daemon's greeting (is this address in controlips?", err)
        # A client from an address the list names is served.
        c = RawControl(self.cport, source="127.0.0.2")
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        c.close()

    def test_host_patterns_need_the_forward_lookup_to_lead_back(self):
        try:
            name = socket.gethostbyaddr("127.0.0.1")[0]
            assert "127.0.0.1" in socket.gethostbyname_ex(name)[2]
        except (OSError, AssertionError):
            self.skipTest("127.0.0.1 has no reverse name that leads back to it")
        d = self.start_control(ips=name)
        self.assertEqual(self.ctl(d, "list")[0], 0)


class Frames(ControlTest):
    def setUp(self):
        self.d = self.start_control()

    def test_frame_lengths_at_the_command_buffer(self):
        # One less than the 1024-byte buffer: refused from its length alone.
        c = RawControl(self.cport)
        c.raw(b"\xff\x03")
        self.assertEqual(c.recv(), b"-500 Authentication error\0")
        self.d.wait_log(r"Config Error: input buffer of 1024 bytes is not enouph to handle 1023 "
                        r"input bytes")
        c.close()
        # Two less is read: a command of 981 bytes is padded to 982 and
        # encodes to 1022.
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        f = c.sealed(b"X" * 981)
        self.assertEqual(f[:2], b"\xfe\x03")
        c.raw(f)
        self.assertEqual(c.recv(), b"-599 Unknown command. Quit Connection\0")
        c.close()

    def test_broken_frames(self):
        # name, what is sent in place of the login, what the log says
        def tampered(c):
            f = bytearray(c.sealed(("%s:%s" % (LOGIN, PASSWORD)).encode()))
            f[30] ^= 1
            return bytes(f)
        cases = [
            ("zero length", lambda c: b"\0\0", r"Cant receive enough bytes from control socket"),
            ("tampered", tampered, r"Failed decode with rsa : 3"),
            ("other key", lambda c: frame(c.cipher.encode(bytes(32), b"admin:x")),
             r"Failed decode with rsa : 3"),
            # Sealed with the right key, but without the padding under it.
            ("no padding", lambda c: c.sealed(("%s:%s" % (LOGIN, PASSWORD)).encode(), padded=False),
             r"Control Error: Control message without its padding\n"),
        ]
        for name, make, logged in cases:
            with self.subTest(name):
                c = RawControl(self.cport)
                c.raw(make(c))
                self.assertEqual(c.recv(), b"-500 Authentication error\0")
                self.assertTrue(c.closed())
                self.d.wait_log(logged)
                c.close()

    def test_replayed_reordered_and_dropped_frames_end_the_connection(self):
        def replayed(c):
            f = c.send(b"LIST")
            assert c.recv() == b"-201 Operation Complete\0"
            c.raw(f)

        def reordered(c):
            c.sealed(b"LIST")
            second = c.sealed(b"QUIT")
            c.raw(second)

        def dropped(c):
            c.sealed(b"LIST")
            c.send(b"QUIT")

        for n, (name, act) in enumerate((("replayed", replayed), ("reordered", reordered),
                                         ("dropped", dropped), ("empty", lambda c: c.raw(b"\0\0")))):
            with self.subTest(name):
                c = RawControl(self.cport)
                self.assertEqual(c.login(), b"-200 Authentication ok\0")
                act(c)
                self.assertTrue(c.closed())
                self.d.wait_log(r"Error in receiving control command", count=n + 1)
                c.close()
        self.assertEqual(self.ctl(self.d, "list")[0], 0)

    def test_a_recorded_session_replayed_gets_nowhere(self):
        # An eavesdropper's recording: greeting, login, and a SHUTDOWN.
        a = RawControl(self.cport)
        self.assertEqual(a.login(), b"-200 Authentication ok\0")
        shutdown = a.sealed(b"SHUTDOWN")
        recorded = a.sent + shutdown
        a.close()
        b = RawControl(self.cport, greet=False)
        b.raw(recorded)
        self.assertTrue(b.closed())  # after a -500 that only the daemon's new keys could read
        b.close()
        # Nor does the SHUTDOWN frame pass inside another logged-in session.
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        c.raw(shutdown)
        self.assertTrue(c.closed())
        c.close()
        self.assertIsNone(self.d.proc.poll())
        self.assertEqual(self.ctl(self.d, "list")[0], 0)
        self.assertNotIn("Remote command 'SHUTDOWN'", self.d.log())

    def test_one_session_at_a_time(self):
        first = Shell(self, self.d)
        first.command("list", "-201 Operation Complete")
        # The second is greeted and its login read at once, but answered only
        # once the first session has ended.
        second = RawControl(self.cport)
        second.send(("%s:%s" % (LOGIN, PASSWORD)).encode())
        second.sock.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            second.sock.recv(1)
        # A tarvexctl that gives up waiting says why it waited.
        rc, out, err = self.ctl(self.d, "list", extra=["-t", "1"])
        self.assertEqual(rc, 2, out + err)
        self.assertIn("time-out waiting for the answer to the login (the daemon serves one control "
                      "session at a time: is another one running?)", err)
        first.close()
        self.assertEqual(first.wait(), 0)
        second.sock.settimeout(WAIT)
        self.assertEqual(second.recv(), b"-200 Authentication ok\0")
        self.assertEqual(second.command(b"LIST"), b"-201 Operation Complete\0")
        second.close()


class ControlAddress(ControlTest):
    def test_a_switch_that_moves_the_control_port(self):
        d = self.start_control()
        new_port = free_port()
        d.write("moved.cfg", d.read("tarvex.cfg").replace(
            "controlbind 127.0.0.1:%d" % self.cport, "controlbind 127.0.0.1:%d" % new_port))
        # The load runs on the control thread itself: its reply still comes.
        rc, out, err = self.ctl(d, "switch", "moved.cfg")
        self.assertEqual((rc, out.strip()), (0, "-201 Operation Complete"), err)
        wait_control_listening(d, new_port)
        self.assertTrue(wait_until(lambda: not listening(self.cport)))
        self.assertEqual(self.ctl(d, "list", port=new_port)[0], 0)

    def test_a_reread_that_moves_the_port_cuts_the_open_session(self):
        d = self.start_control()
        shell = Shell(self, d)
        shell.command("list", "-201 Operation Complete")
        new_port = free_port()
        d.write("tarvex.cfg", d.read("tarvex.cfg").replace(
            "controlbind 127.0.0.1:%d" % self.cport, "controlbind 127.0.0.1:%d" % new_port))
        d.signal(signal.SIGHUP)
        wait_control_listening(d, new_port)
        shell.send("list")
        self.assertEqual(shell.wait(), 2)
        self.assertEqual(self.ctl(d, "list", port=new_port)[0], 0)
        self.assertIsNone(d.proc.poll())


class Recorder:
    """A relay between one client and the daemon that keeps what the client
    sends, as an eavesdropper sees it."""

    def __init__(self, port):
        self.daemon = connect(port)
        self.listener = socket.socket()
        bind_any_port(self.listener, "127.0.0.1")
        self.listener.listen(1)
        self.listener.settimeout(WAIT)
        self.port = self.listener.getsockname()[1]
        self.sent = b""
        self.thread = threading.Thread(target=self._run, args=(port,), daemon=True)
        self.thread.start()

    def _run(self, port):
        daemon = self.daemon
        try:
            client, _ = self.listener.accept()
        except OSError:
            daemon.close()
            self.listener.close()
            return
        ends = {client: daemon, daemon: client}
        try:
            while True:
                ready = select.select(list(ends), [], [], WAIT)[0]
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    if s is client:
                        self.sent += data
                    ends[s].sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            daemon.close()
            self.listener.close()

    def frame_lengths(self):
        self.thread.join(WAIT)
        lengths, data = [], self.sent
        while len(data) >= 2:
            n = struct.unpack("<H", data[:2])[0]
            lengths.append(n)
            data = data[2 + n:]
        return lengths


class Padding(ControlTest):
    def test_frame_lengths_tell_neither_the_password_nor_the_outcome(self):
        d = self.start_control(files={"short.txt": "abc\n",
                                      "long.txt": "a much longer password, of 45 characters\n"})
        os.chmod(d.path("short.txt"), 0o600)
        os.chmod(d.path("long.txt"), 0o600)
        logins = []
        for name in ("pass.txt", "short.txt", "long.txt"):
            with self.subTest(name):
                r = Recorder(self.cport)
                self.ctl(d, "list", port=r.port, extra=["-p", d.path(name)])
                lengths = r.frame_lengths()
                self.assertEqual(lengths[0], 36)  # the greeting
                logins.append(lengths[1])
        # (A subtest skipped for want of a port leaves fewer.)
        self.assertEqual(logins, [256 + 40] * len(logins))
        # The daemon's answers to a right and a wrong login.
        answers = []
        for text in (None, b"admin:wrong"):
            c = RawControl(self.cport)
            self.assertIn(c.login(text), (b"-200 Authentication ok\0",
                                          b"-500 Authentication error\0"))
            answers.append(c.last_frame_size)
            c.close()
        self.assertEqual(answers, [256 + 40] * 2)

    def test_an_older_protocol_is_told_apart_both_ways(self):
        d = self.start_control()
        c = RawControl(self.cport, greet=False)
        c.raw(frame(b"TXC1" + os.urandom(32)))
        self.assertTrue(c.closed())
        c.close()
        d.wait_log(r"Control Error: Control client speaks protocol version 1, not 2")
        # A daemon of the older protocol, as tarvexctl sees it.
        old = socket.socket()
        bind_any_port(old, "127.0.0.1")
        old.listen(1)
        self.addCleanup(old.close)

        def greet_as_version_1():
            s, _ = old.accept()
            s.sendall(frame(b"TXC1" + os.urandom(32)))
            s.recv(100)
            s.close()

        t = threading.Thread(target=greet_as_version_1, daemon=True)
        t.start()
        rc, out, err = self.ctl(d, "list", port=old.getsockname()[1])
        t.join(WAIT)
        self.assertEqual(rc, 2, err)
        self.assertIn("the daemon speaks control protocol version 1, this tarvexctl version 2", err)
