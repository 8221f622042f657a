"""A burst of twice maxusers clients at once: exactly maxusers are served and
relay, the rest are closed without a byte and without a user log line, and
the daemon gives back every thread and descriptor."""

import os
import re
import threading
import unittest

from harness import WAIT, recv_exact, wait_until
from socksutil import ipv4_request, read_socks5_reply
from soak_support import LoadTest, connect_from, wait_accounted, wait_idle


class BurstOfTwiceMaxusers(LoadTest):
    def test_burst_of_twice_maxusers(self):
        limit = 25
        d, idle = self.start(globals_="maxusers %d" % limit)
        burst = 2 * limit
        barrier = threading.Barrier(burst)
        answers = [None] * burst
        socks_ = [None] * burst
        done = threading.Barrier(burst)

        def client(i):
            s = connect_from("127.0.0.1", self.port, timeout=3 * WAIT)
            socks_[i] = s
            barrier.wait(3 * WAIT)
            try:
                # Speaks first, so that a connection whose last handshake
                # segment a full accept queue dropped completes at once.
                s.sendall(b"\x05\x01\x00")
                answers[i] = s.recv(2)
                if answers[i] == b"\x05\x00":
                    s.sendall(ipv4_request(1, "127.0.0.1", self.echo.port))
                    if read_socks5_reply(s)[0] == 0:
                        data = os.urandom(65536)
                        s.sendall(data)
                        answers[i] = "relayed" if recv_exact(s, len(data)) == data else "garbled"
            except (ConnectionResetError, BrokenPipeError):
                answers[i] = b""
            # Everyone holds a place until all have been answered.
            done.wait(3 * WAIT)
            s.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(burst)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(4 * WAIT)
        self.assertEqual(answers.count("relayed"), limit, answers)
        self.assertEqual(answers.count(b""), limit, answers)
        # Each refusal is logged, or counted in a summary line once a flood
        # of them would fill the log.
        def refusals():
            log = d.log()
            summed = sum(int(n) for n in re.findall(r"(\d+) more clients refused\n", log))
            return log.count("Process Error: Too many clients\n") + summed
        wait_until(lambda: refusals() >= limit)
        self.assertEqual(refusals(), limit, d.log())
        self.assertEqual(wait_accounted(self, d), limit)
        wait_idle(self, d, idle)
        self.assert_serves(d)


if __name__ == "__main__":
    unittest.main()
