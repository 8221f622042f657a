"""SIGTERM in the middle of 20 relays, 10 handshakes and 5 UDP associations:
the daemon ends, and every client it accepted has its one user log line."""

import signal
import time
import unittest

from harness import Daemon, free_port, recv_exact
from socksutil import ipv4_request, read_socks5_reply
from soak_support import LoadTest, Relay, accounting, config, connect_from, idle_counts


class SigtermDuringRelays(LoadTest):
    def test_sigterm_in_the_middle_of_relays(self):
        for round_ in range(3):
            with self.subTest(round=round_):
                self.port = free_port()
                d = Daemon(config(self.port))
                self.addCleanup(d.stop)
                idle_counts(d, self.port)  # listening
                relays = [Relay(self.port, self.echo.port, i) for i in range(20)]
                for r in relays:
                    r.start()
                # Clients caught in their handshake, and UDP associations.
                waiting = [connect_from("127.0.0.1", self.port) for _ in range(10)]
                for i, s in enumerate(waiting):
                    s.sendall(b"\x05\x01\x00"[:1 + i % 3])
                associations = []
                for _ in range(5):
                    s = connect_from("127.0.0.1", self.port)
                    s.sendall(b"\x05\x01\x00")
                    recv_exact(s, 2)
                    s.sendall(ipv4_request(3, "0.0.0.0", 0))
                    self.assertEqual(read_socks5_reply(s)[0], 0)
                    associations.append(s)
                time.sleep(0.1 * round_)  # a different moment of the relays each round
                d.signal(signal.SIGTERM)
                self.assertEqual(d.wait_exit(), -signal.SIGTERM)
                for s in waiting + associations:
                    s.close()
                for r in relays:
                    r.finish()
                self.assertNotIn("Can't write to client log file", d.log())
                self.assertEqual(accounting(self, d), 20 + 10 + 5)


if __name__ == "__main__":
    unittest.main()
