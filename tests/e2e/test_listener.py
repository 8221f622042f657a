"""The SOCKS listener's address: taken at start-up (the daemon ends), taken
at a re-read (bound once it comes free), and refusals over maxusers, whose
lines are summed up when they come in a flood."""

import os
import re
import signal
import socket
import time
import unittest

from harness import DaemonTest, connect, free_port, wait_until

CONFIG = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 8\n%s"
          "[User]\nip 127.0.0.1\ntimeout 10\n")


def hold_port(port):
    """A listening socket on 127.0.0.1:port, so that nobody else can bind it.
    (With SO_REUSEADDR it binds beside the hold that free_port keeps; once it
    listens, no other socket can bind the port.)"""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


def socks5_served(port):
    s = connect(port)
    try:
        s.sendall(b"\x05\x01\x00")
        return s.recv(2) == b"\x05\x00"
    except ConnectionResetError:  # refused while the place was not yet free
        return False
    finally:
        s.close()


class ListenerAddressTest(DaemonTest):
    def test_start_up_ends_when_the_address_is_taken(self):
        port = free_port()
        taken = hold_port(port)
        self.addCleanup(taken.close)
        d = self.start(CONFIG % (port, ""))
        self.assertEqual(d.wait_exit(), 1)
        text = "Can't listen for SOCKS clients at 127.0.0.1:%d, so tarvex ends\n" % port
        self.assertIn("Socket error: Bind(): Address already in use\n", d.log())
        self.assertIn("Process Error: " + text, d.log())
        self.assertIn(text, d.stdout())  # standard error, for whoever started it
        self.assertNotIn("almost started", d.log())
        self.assertFalse(os.path.exists(d.path("tarvex.pid")))

    def test_reread_binds_a_taken_address_once_it_comes_free(self):
        first, second, third = free_port(), free_port(), free_port()
        d = self.start(CONFIG % (first, ""))
        d.wait_listening(first)
        waiting = ("Can't listen for SOCKS clients at 127.0.0.1:%d yet; "
                   "trying again every second\n")

        def reread(port, count):
            d.write("tarvex.cfg", CONFIG % (port, ""))
            d.signal(signal.SIGHUP)
            d.wait_log(r"Rereading config file successfull\n", count=count)

        taken = hold_port(second)
        reread(second, 1)
        d.wait_log(re.escape(waiting % second))
        time.sleep(2.5)  # two more tries, said no more
        self.assertEqual(d.log().count(waiting % second), 1)
        self.assertIsNone(d.proc.poll())
        taken.close()
        d.wait_log(r"Listening for SOCKS clients at 127\.0\.0\.1:%d\n" % second)
        self.assertTrue(socks5_served(second))

        # A re-read while the listener still waits for its address: the new
        # address is taken at once, the old one never.
        taken = hold_port(first)
        reread(first, 2)
        d.wait_log(re.escape(waiting % first))
        reread(third, 3)
        d.wait_listening(third)
        taken.close()
        time.sleep(1.5)
        self.assertNotIn("Listening for SOCKS clients at 127.0.0.1:%d\n" % first, d.log())
        self.assertTrue(socks5_served(third))


class RefusalFloodTest(DaemonTest):
    def test_refusals_past_a_few_a_second_are_summed_up(self):
        port = free_port()
        d = self.start(CONFIG % (port, "maxusers 1\n"))
        d.wait_listening(port)
        # The one place is taken by a client that stays, once the place of
        # the listening probe is free again.
        def take_place():
            s = connect(port)
            s.sendall(b"\x05\x01\x00")
            try:
                if s.recv(2) == b"\x05\x00":
                    return s
            except ConnectionResetError:
                pass
            s.close()
            return None
        keep = wait_until(take_place)
        self.assertIsNotNone(keep)
        self.addCleanup(keep.close)

        def accounted():
            log = d.log()
            shown = log.count("Process Error: Too many clients\n")
            summed = sum(int(n) for n in re.findall(r"Process Error: (\d+) more clients refused\n",
                                                    log))
            return shown, summed
        # Refusals while the probe's place was not yet free count too.
        time.sleep(1.1)
        earlier_shown, earlier_summed = accounted()
        earlier = earlier_shown + earlier_summed
        before = d.log().count("Starting new client")
        flood = 300
        started = time.monotonic()
        for _ in range(flood):
            connect(port).close()
        elapsed = time.monotonic() - started

        self.assertTrue(wait_until(lambda: sum(accounted()) == earlier + flood),
                        (accounted(), d.log()))
        shown, summed = accounted()
        # At most five clients of each second are logged line by line, each
        # with the same three lines in the same order.
        self.assertLessEqual(shown - earlier_shown, 5 * (int(elapsed) + 2))
        self.assertGreater(summed, 0)
        log = d.log()
        self.assertEqual(log.count("Can't register client, so close it\n"), shown)
        self.assertEqual(log.count("Starting new client"), before + shown - earlier_shown)
        self.assertEqual(log.count("Too many clients"), shown)
        for line in re.findall(r".*Too many clients\n", log):
            head = line.split("Process Error:")[0]
            self.assertIn(head + "Info: Starting new client (2 of 1 max)", log)
        # The daemon still serves once the place is free.
        keep.close()
        self.assertTrue(wait_until(lambda: socks5_served(port)))


if __name__ == "__main__":
    unittest.main()
