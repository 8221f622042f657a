"""UDP associations opened, used and closed in a loop: each relays its
datagram, each has its user log line, and the daemon gives back every
socket and thread."""

import socket
import unittest

from harness import bind_any_port, WAIT
from socksutil import UdpEcho, split_udp, udp_header
from soak_support import (LoadTest, run_parallel, socks5_connect_udp, wait_accounted,
                          wait_idle)


class UdpAssociationLoop(LoadTest):
    def test_udp_associations_opened_and_closed_in_a_loop(self):
        udp = UdpEcho("127.0.0.2")
        self.addCleanup(udp.close)
        d, idle = self.start()

        def associate(i):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.settimeout(WAIT)
            bind_any_port(u, "127.0.0.1")
            s, relay_port = socks5_connect_udp(self.port, u.getsockname()[1])
            try:
                payload = b"datagram %d" % i
                u.sendto(udp_header("127.0.0.2", udp.port) + payload, ("127.0.0.1", relay_port))
                host, port, body = split_udp(u.recv(65536))
                self.assertEqual((host, port, body), ("127.0.0.2", udp.port, b"echo:" + payload))
            finally:
                u.close()
                s.close()

        run_parallel(300, 8, associate)
        self.assertEqual(wait_accounted(self, d, hosts_only=True), 300)
        wait_idle(self, d, idle)
        self.assert_serves(d)


if __name__ == "__main__":
    unittest.main()
