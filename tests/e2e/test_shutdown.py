"""A shut-down cuts the running clients, and each still gets its user log
line: the user log is the account of every client."""

import signal
import socket
import unittest

from harness import TCP_CLOSE_WAIT, Daemon, free_port, recv_exact, wait_far_end
from socksutil import (Server, client_tag, config, echo, ipv4_request, socks5_open,
                       user_log_lines)


class ShutdownTest(unittest.TestCase):
    def test_clients_cut_by_the_shut_down_are_logged(self):
        target = Server(echo)
        self.addCleanup(target.close)
        port = free_port()
        d = Daemon(config(port, loglevel=10))
        self.addCleanup(d.stop)
        d.wait_listening(port)

        relaying, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", target.port))
        self.assertEqual(reply[0], 0)
        relaying.sendall(b"ping")
        self.assertEqual(recv_exact(relaying, 4), b"ping")
        binding, reply = socks5_open(port, ipv4_request(2, "127.0.0.1", 4000))
        self.assertEqual(reply[0], 0)
        # A BIND client that has stopped sending leaves its wait watching the
        # peer's side alone, where a cancel is seen only between slices.
        binding.shutdown(socket.SHUT_WR)
        associated, reply = socks5_open(port, ipv4_request(3, "0.0.0.0", 0))
        self.assertEqual(reply[0], 0)
        clients = {"connect": relaying, "bind": binding, "udp": associated}
        for s in clients.values():
            self.addCleanup(s.close)

        d.wait_log("Waiting for peer connect\n")
        # The BIND client's end of sending has arrived, or the daemon has
        # already ended the BIND for it.
        wait_far_end(binding, lambda state, _: state == TCP_CLOSE_WAIT, "saw the end of sending",
                     gone=True)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), -signal.SIGTERM)
        lines = user_log_lines(d)
        for name, s in clients.items():
            with self.subTest(name):
                mine = [l for l in lines if client_tag(s) in l]
                self.assertEqual(len(mine), 1, lines)
        self.assertNotIn("Can't write to client log file", d.log())


if __name__ == "__main__":
    unittest.main()
