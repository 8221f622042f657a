"""Texts a client chooses (user names, SOCKS4 user ids, host names) reach the
main log and the user log escaped: a line feed in them never makes a line."""

import re
import unittest

from harness import Daemon, closed_by_peer, free_port, recv_exact, wait_until
from socks_login_common import password_request
from socksutil import (digest_b64, name_request, read_socks4_reply, read_socks5_reply,
                       socks4_request, client_tag, connect_from, user_log_fields,
                       user_log_lines)

FORGED = b"x\n2030-01-01 00:00:00 10.0.0.1:1 ok socks5 root 3600 999999999 999999999"
SHOWN = FORGED.decode().replace("\n", "\\x0a")
# The user log escapes the spaces of a name too: it stays one field.
SHOWN_AS_USER = SHOWN.replace(" ", "\\x20")
USER_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d+\.\d+\.\d+\.\d+:\d+ (ok|err) \S+ ")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d : ")


class LogFieldsTest(unittest.TestCase):
    def test_line_feeds_from_clients_are_escaped(self):
        port = free_port()
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog user.log\nloglevel 10\n"
               "[Rules]\nall allow both to * *\n[Logins]\nalice alice %s\n"
               "[User]\nip 127.0.0.1\nauth 2\nlogins alice\nrules all\ntimeout 5\n"
               % (port, digest_b64("secret")))
        d = Daemon(cfg)
        self.addCleanup(d.stop)
        d.wait_listening(port)

        def log_in(s, user, password):
            s.sendall(b"\x05\x01\x02")
            if recv_exact(s, 2) != b"\x05\x02":
                return None
            s.sendall(password_request(user, password))
            return recv_exact(s, 2)

        def socks5_user(s):
            return log_in(s, FORGED, b"wrong") == b"\x01\x01"

        def socks4_user_id(s):
            s.sendall(socks4_request(1, "127.0.0.1", 9, user_id=FORGED))
            return read_socks4_reply(s)[0] == 91

        def host_name(s):
            if log_in(s, b"alice", b"secret") != b"\x01\x00":
                return False
            s.sendall(name_request(1, FORGED.decode(), 9))
            return read_socks5_reply(s)[0] == 4

        cases = [
            ("SOCKS5 user name with a wrong password", socks5_user, "login " + SHOWN),
            ("SOCKS4 user id", socks4_user_id, None),
            ("SOCKS5 host name", host_name, "Can't determine inet address of '%s'" % SHOWN),
        ]
        names = []
        for name, exchange, logged in cases:
            # Out of ports the whole test is skipped: each case counts below.
            before = len(user_log_lines(d))
            s = connect_from("127.0.0.1", port)
            with self.subTest(name):
                tag = client_tag(s)
                self.assertTrue(exchange(s))
                self.assertTrue(closed_by_peer(s))
                s.close()
                fields = user_log_fields(d, tag, before)
                self.assertIsNotNone(fields, d.read("user.log"))
                names.append(" ".join(fields[5:-3]))
                if logged:
                    d.wait_log(re.escape(logged))
        # One line per client, with the user names as given, escaped; the host
        # name request logged in as alice.
        for line in user_log_lines(d):
            self.assertRegex(line, USER_LINE)
        self.assertEqual(names, [SHOWN_AS_USER, SHOWN_AS_USER, "alice"])
        for line in d.log().splitlines():
            self.assertRegex(line, LOG_LINE)


if __name__ == "__main__":
    unittest.main()
