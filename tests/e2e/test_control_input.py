"""Hostile input on the control port: random frames, cut bodies, silent and
dribbling clients, floods from outside controlips. Each ends with a refusal
or a closed connection within the time-out, SOCKS goes on, and the next
honest client is served."""

import os
import random
import socket
import threading
import time

from controlutil import LOGIN, PASSWORD, ControlTest, RawControl, Shell, frame
from harness import WAIT, bind_any_port, connect, free_port, recv_exact, wait_until
from socksutil import Server, echo, ipv4_request, read_socks5_reply, socks5_greet

TIMEOUT = 2  # the daemon's Global time-out in these tests, seconds
BOUND = TIMEOUT + 3  # how long any hostile logged-in connection may last
# Before the login: 5 s for the greeting and the login together, whatever the
# Global time-out, and the second a refused login waits for its answer.
LOGIN_BOUND = 5 + 1 + 2


class HostileInput(ControlTest):
    def setUp(self):
        self.socks = free_port()
        self.d = self.start_control(timeout=TIMEOUT, socks_port=self.socks, loglevel=2)
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)

    def socks_works(self):
        s = connect(self.socks)
        self.assertEqual(socks5_greet(s), b"\x05\x00")
        s.sendall(ipv4_request(1, "127.0.0.1", self.echo.port))
        self.assertEqual(read_socks5_reply(s)[0], 0)
        s.sendall(b"still here")
        self.assertEqual(s.recv(64), b"still here")
        s.close()

    def honest_client_served(self):
        # (The SOCKS client of socks_works may still be ending, and listed.)
        rc, out, err = self.ctl(self.d, "list")
        self.assertEqual((rc, out.splitlines()[-1:]), (0, ["-201 Operation Complete"]), err)

    def ends_in_time(self, c, bound=BOUND):
        t0 = time.monotonic()
        self.assertTrue(c.closed(timeout=bound))
        self.assertLess(time.monotonic() - t0, bound)
        c.close()

    def test_random_frames_before_and_after_the_login(self):
        rng = random.Random(7)
        for length in (0, 1, 39, 40, 41, 700, 1022, 1023, 30000, 65535):
            for logged_in in (False, True):
                with self.subTest(length=length, logged_in=logged_in):
                    c = RawControl(self.cport)
                    if logged_in:
                        self.assertEqual(c.login(), b"-200 Authentication ok\0")
                    body = bytes(rng.getrandbits(8) for _ in range(min(length, 2000)))
                    try:
                        c.raw(frame(body + bytes(length - len(body))))
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the daemon refused from the length alone
                    if not logged_in:
                        # The refusal is the login's: its reply, then the end
                        # (a reset may come first when the body was left unread).
                        try:
                            reply = c.recv()
                        except ConnectionResetError:
                            reply = b""
                        self.assertIn(reply, (b"-500 Authentication error\0", b""))
                    self.ends_in_time(c, BOUND if logged_in else LOGIN_BOUND)
        self.socks_works()
        self.honest_client_served()

    def test_slow_silent_and_cut_short(self):
        def dribble(c):
            # A byte every 0.3 s: the whole greeting would take 11 s.
            greeting = frame(b"TXC2" + os.urandom(32))
            for b in greeting:
                try:
                    c.raw(bytes([b]))
                except OSError:
                    return
                time.sleep(0.3)

        # All at once: each is cut by its own deadline.
        t0 = time.monotonic()
        silent = RawControl(self.cport, greet=False)
        cut_short = RawControl(self.cport)
        cut_short.raw(b"\x64\x00" + bytes(50))  # 100 announced, 50 sent
        dribbling = RawControl(self.cport, greet=False)
        worker = threading.Thread(target=dribble, args=(dribbling,), daemon=True)
        worker.start()
        for name, c in (("silent", silent), ("cut short", cut_short), ("dribbling", dribbling)):
            with self.subTest(name):
                self.assertTrue(c.closed(timeout=max(t0 + LOGIN_BOUND - time.monotonic(), 0.1)))
        self.assertLess(time.monotonic() - t0, LOGIN_BOUND)
        worker.join(WAIT + 12)
        for c in (silent, cut_short, dribbling):
            c.close()
        self.d.wait_log(r"timeout waiting data for/from client", count=3)
        self.socks_works()
        self.honest_client_served()

    def test_a_logged_in_client_that_goes_quiet(self):
        c = RawControl(self.cport)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        self.ends_in_time(c)
        self.d.wait_log(r"timeout waiting data for/from control client")
        self.honest_client_served()

    def test_a_logged_in_client_that_stops_reading(self):
        # A download far larger than the socket buffers, never read: the
        # daemon's sends give up within the time-out, as its receives do.
        self.d.write("tarvex.cfg", self.d.read("tarvex.cfg") + (";" + "x" * 78 + "\n") * 40000)
        c = RawControl(self.cport, rcvbuf=4096)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        c.send(b"SHOWCONFIG")
        t0 = time.monotonic()
        self.d.wait_log(r"Cant send config line to remote", timeout=3 * BOUND)
        self.assertLess(time.monotonic() - t0, 3 * TIMEOUT + 3)
        self.socks_works()
        self.honest_client_served()
        c.close()

    def test_a_flood_from_outside_controlips(self):
        closed = []

        def one():
            s = socket.socket()
            s.settimeout(BOUND)
            try:
                bind_any_port(s, "127.0.0.2")
                s.connect(("127.0.0.1", self.cport))
                s.sendall(os.urandom(64))
                closed.append(s.recv(100) == b"")
            except (ConnectionResetError, BrokenPipeError):
                closed.append(True)
            except OSError:
                closed.append(False)
            finally:
                s.close()

        threads = [threading.Thread(target=one) for _ in range(60)]
        for t in threads:
            t.start()
        self.socks_works()
        for t in threads:
            t.join(WAIT + BOUND)
        self.assertEqual(closed, [True] * 60)
        self.d.wait_log(r"Wrong ip adress 127\.0\.0\.2 of control client", count=60)
        self.honest_client_served()


class WaitingForTheLogin(ControlTest):
    """Connections before their login are served side by side, each by its
    own deadline whatever the Global time-out (60 s here); at most 8 wait."""

    def setUp(self):
        self.d = self.start_control(timeout=60, loglevel=2)

    def silent(self):
        """A connection that the daemon took in (its greeting came) and that
        never says a word."""
        c = RawControl(self.cport, greet=False)
        self.assertEqual(recv_exact(c.sock, 38)[:6], b"\x24\x00TXC2")
        return c

    def test_silent_hosts_hold_nobody_up(self):
        t0 = time.monotonic()
        silent = [self.silent() for _ in range(7)]
        rc, out, err = self.ctl(self.d, "list")
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)
        # An eighth takes the last place: the next connection is closed at once.
        silent.append(self.silent())
        rc, out, err = self.ctl(self.d, "list")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("(is this address in controlips? or do 8 other connections wait", err)
        self.d.wait_log(r"Control Error: 8 control connections wait already, closing the one "
                        r"from 127\.0\.0\.1")
        for c in silent:
            self.assertTrue(c.closed(timeout=max(t0 + LOGIN_BOUND - time.monotonic(), 0.1)))
            c.close()
        self.assertEqual(self.ctl(self.d, "list")[0], 0)

    def test_garbage_logins_are_refused_side_by_side(self):
        ended = []

        def garbage():
            try:
                c = RawControl(self.cport)
                c.raw(frame(os.urandom(100)))
            except (OSError, AssertionError):
                ended.append(True)  # closed at once: all places were taken
                return
            ended.append(c.closed(timeout=LOGIN_BOUND))
            c.close()

        threads = [threading.Thread(target=garbage) for _ in range(20)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(2 * LOGIN_BOUND)
        # One after the other, their refusals would take 20 s.
        self.assertLess(time.monotonic() - t0, 10)
        self.assertEqual(ended, [True] * 20)
        self.d.wait_log(r"Failed decode with rsa : 3")
        rc, out, err = self.ctl(self.d, "list")
        self.assertEqual((rc, out), (0, "-201 Operation Complete\n"), err)

    def test_a_client_that_gives_up_waiting_for_its_turn_frees_its_place(self):
        first = Shell(self, self.d)
        first.command("list", "-201 Operation Complete")
        waiting = []
        for _ in range(8):
            c = RawControl(self.cport)
            c.send(("%s:%s" % (LOGIN, PASSWORD)).encode())  # answered when its turn comes
            waiting.append(c)

        def greeted():
            try:
                RawControl(self.cport).close()
                return True
            except (OSError, AssertionError):
                return False

        self.assertFalse(greeted())  # every place is taken
        waiting[0].close()
        self.assertTrue(wait_until(greeted, WAIT))
        for c in waiting[1:]:
            c.close()
        first.close()
        self.assertEqual(first.wait(), 0)
