"""Hostile input on the control port: random frames, cut bodies, silent and
dribbling clients, floods from outside controlips. Each ends with a refusal
or a closed connection within the time-out, SOCKS goes on, and the next
honest client is served."""

import os
import random
import socket
import threading
import time

from controlutil import ControlTest, RawControl, frame
from harness import WAIT, free_port
from socksutil import Server, echo, ipv4_request, read_socks5_reply, socks5_greet

TIMEOUT = 2  # the daemon's Global time-out in these tests, seconds
BOUND = TIMEOUT + 3  # how long any hostile connection may last


class HostileInput(ControlTest):
    def setUp(self):
        self.socks = free_port()
        self.d = self.start_control(timeout=TIMEOUT, socks_port=self.socks, loglevel=2)
        self.echo = Server(echo)
        self.addCleanup(self.echo.close)

    def socks_works(self):
        s = socket.create_connection(("127.0.0.1", self.socks), timeout=WAIT)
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

    def ends_in_time(self, c):
        t0 = time.monotonic()
        self.assertTrue(c.closed(timeout=BOUND))
        self.assertLess(time.monotonic() - t0, BOUND)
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
                    self.ends_in_time(c)
        self.socks_works()
        self.honest_client_served()

    def test_slow_silent_and_cut_short(self):
        def silent(c):
            pass

        def cut_short(c):
            c.greet()
            c.raw(b"\x64\x00" + bytes(50))  # 100 announced, 50 sent

        def dribble(c):
            # A byte every 0.3 s: the whole greeting would take 11 s.
            greeting = frame(b"TXC1" + os.urandom(32))
            for b in greeting:
                try:
                    c.raw(bytes([b]))
                except OSError:
                    return
                time.sleep(0.3)

        for name, act in (("silent", silent), ("cut short", cut_short), ("dribbling", dribble)):
            with self.subTest(name):
                c = RawControl(self.cport, greet=False)
                t0 = time.monotonic()
                worker = threading.Thread(target=act, args=(c,), daemon=True)
                worker.start()
                self.assertTrue(c.closed(timeout=BOUND))
                self.assertLess(time.monotonic() - t0, BOUND)
                c.close()
                worker.join(WAIT + 12)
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
                s.bind(("127.0.0.2", 0))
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
