"""What a service manager and the administrator of a service see: the
readiness notices, re-reads that fail without ending the daemon
(rereadfailure keep), the logs reopened by SIGUSR1, the configuration path
in force for the reload's check, no error lines for the daemon's own stops,
and the reasons of a start-up's troubles on standard error."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from controlutil import ControlTest, RawControl
from harness import TOOLS, WAIT, DaemonTest, connect, free_port, wait_until
from mapper_support import start_with_mappers
from socksutil import (Server, UdpEcho, client_tag, echo, ipv4_request, socks5_open,
                       user_log_fields)
from test_listener import hold_port

CHECK = os.path.join(TOOLS, "tarvex-check")


class NotifySocket:
    """The service manager's end of the notification protocol: a datagram
    socket in a folder of its own."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="tarvex-notify-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test.addCleanup(self.sock.close)
        self.sock.bind(self.path)
        self.sock.settimeout(WAIT)

    def next(self):
        return self.sock.recv(4096).decode()


def udp_port_taken(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


class Readiness(DaemonTest):
    def test_ready_once_bound_and_around_each_reread(self):
        notify = NotifySocket(self)
        socks, tcp_map, udp_map, busy = free_port(), free_port(), free_port(), free_port()
        taken = hold_port(busy)
        self.addCleanup(taken.close)
        cfg = ("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 2\n%s"
               "[User]\nip 127.0.0.1\ndefrule allow\n"
               "[TcpMap]\nbind 127.0.0.1:%d\ndest ips 127.0.0.1:9\n"
               "[UdpMap]\nbind 127.0.0.1:%d\ntimeout 5\ndest ips 127.0.0.1:9\n"
               # A mapper whose port is taken does not hold the daemon back.
               "[TcpMap]\nbind 127.0.0.1:%d\ndest ips 127.0.0.1:9\n")
        d = self.start(cfg % (socks, "rereadfailure keep\n", tcp_map, udp_map, busy),
                       env={"NOTIFY_SOCKET": notify.path})
        self.assertEqual(notify.next(), "READY=1")
        # Ready means served: no wait for the listener or the mappers.
        for port in (socks, tcp_map):
            connect(port, timeout=1).close()
        self.assertTrue(udp_port_taken(udp_map))
        # A re-read, and one whose file does not read, which the daemon outlives.
        for text in (cfg % (socks, "rereadfailure keep\n", tcp_map, udp_map, busy),
                     "[Global]\nnonsense\n"):
            d.write("tarvex.cfg", text)
            d.signal(signal.SIGHUP)
            self.assertRegex(notify.next(), r"^RELOADING=1\nMONOTONIC_USEC=\d+$")
            self.assertEqual(notify.next(), "READY=1")
        d.signal(signal.SIGTERM)
        self.assertEqual(notify.next(), "STOPPING=1")
        self.assertEqual(d.wait_exit(), -signal.SIGTERM)

    def test_no_notice_without_a_service_manager_nor_when_start_up_fails(self):
        notify = NotifySocket(self)
        port = free_port()
        taken = hold_port(port)
        self.addCleanup(taken.close)
        d = self.start("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\n" % port,
                       env={"NOTIFY_SOCKET": notify.path})
        self.assertEqual(d.wait_exit(), 1)
        # The clean-up says it stops; nothing ever said it was ready.
        self.assertEqual(notify.next(), "STOPPING=1")
        notify.sock.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            notify.next()
        # The reason is on standard error with the log's line.
        self.assertIn("tarvex: Address already in use\n", d.stdout())
        self.assertIn("Can't listen for SOCKS clients at 127.0.0.1:%d, so tarvex ends\n" % port,
                      d.stdout())


class RereadFailure(ControlTest):
    def test_keep_outlives_a_file_that_does_not_read_by_signal_and_by_command(self):
        socks = free_port()
        upstream = Server(echo)
        self.addCleanup(upstream.close)
        d = self.start_control(socks_port=socks, extra_global="rereadfailure keep\n", loglevel=8)
        good = d.read("tarvex.cfg")
        # The file names an include that is not there: the reason is logged.
        d.write("tarvex.cfg", good + "#include <gone.cfg>\n")
        d.signal(signal.SIGHUP)
        d.wait_log(r"Process Error: Rereading config file failed, going on with the "
                   r"configuration in force\n")
        self.assertIn("Config Error: gone.cfg cannot be read: No such file or directory\n",
                      d.log())
        s, reply = socks5_open(socks, ipv4_request(1, "127.0.0.1", upstream.port))
        tag = client_tag(s)
        with s:
            self.assertEqual(reply[0], 0)
            s.sendall(b"still")
            self.assertEqual(s.recv(5), b"still")
        # Gone from the list before LIST is asked.
        self.assertIsNotNone(user_log_fields(d, tag), d.read("user.log"))
        # The commands reply as ever, and the connection and the daemon go on.
        c = RawControl(self.cport)
        self.addCleanup(c.close)
        self.assertEqual(c.login(), b"-200 Authentication ok\0")
        for command, reply in ((b"REREAD", b"-502 Error rereading config\0"),
                               (b"SWITCH gone.cfg", b"-505 Error switching to new config\0"),
                               (b"LIST", b"-201 Operation Complete\0")):
            with self.subTest(command=command):
                self.assertEqual(c.command(command), reply)
        c.close()
        d.write("bad.cfg", "[Global]\nnonsense\n")
        # (It has no control section: without --force tarvexctl holds it back.)
        rc, _, err = self.ctl(d, "sendconfig", "--force", "bad.cfg")
        self.assertEqual(rc, 1)
        self.assertIn("-504 Error receiving config", err)
        self.assertIsNone(d.proc.poll())
        # Once the file reads again, so does the next re-read.
        d.write("tarvex.cfg", good)
        d.signal(signal.SIGHUP)
        d.wait_log(r"Rereading config file successfull\n")
        self.assertNotIn("Bailing out", d.log())


class LogReopening(DaemonTest):
    def test_usr1_reopens_both_logs_and_reads_nothing(self):
        upstream = Server(echo)
        self.addCleanup(upstream.close)
        port = free_port()
        d = self.start("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nuserlog users.log\n"
                       "loglevel 2\n[User]\nip 127.0.0.1\ndefrule allow\n" % port)
        d.wait_listening(port)
        d.wait_log(r"almost started")
        os.rename(d.path("tarvex.log"), d.path("tarvex.log.1"))
        os.rename(d.path("users.log"), d.path("users.log.1"))
        d.signal(signal.SIGUSR1)
        d.wait_log(r"Info: Log files reopened\n")
        s, reply = socks5_open(port, ipv4_request(1, "127.0.0.1", upstream.port))
        s.close()
        self.assertTrue(wait_until(lambda: d.read("users.log").strip()))
        self.assertNotIn("Received config reread request", d.log() + d.read("tarvex.log.1"))
        self.assertIsNone(d.proc.poll())


class OwnStops(DaemonTest):
    def test_rereads_and_the_end_log_no_error_for_what_they_cancel(self):
        upstream = Server(echo)
        self.addCleanup(upstream.close)
        udp_peer = UdpEcho()
        self.addCleanup(udp_peer.close)
        socks = free_port()
        # A UDP port is only picked: one that a parallel test took first is
        # replaced (the mappers' thread lines need loglevel 9).
        (tcp_map, udp_map), d = start_with_mappers(self, lambda ports: (
            "[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\nloglevel 9\n"
            "[User]\nip 127.0.0.1\ndefrule allow\n"
            "[TcpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ndest ips 127.0.0.1:%d\n"
            "[UdpMap]\nbind 127.0.0.1:%d\nip 127.0.0.1\ntimeout 30\ndest ips %s:%d\n"
            % (socks, ports[0], upstream.port, ports[1], udp_peer.host, udp_peer.port)),
            ["tcp", "udp"])
        # (No probe of the port: a client that says nothing is an error.)
        d.wait_log(r"almost started")
        # A relaying SOCKS client, a TCP mapper client and a UDP mapper sender,
        # cut by the re-read (the mappers) and by the end (all).
        relay, reply = socks5_open(socks, ipv4_request(1, "127.0.0.1", upstream.port))
        self.addCleanup(relay.close)
        self.assertEqual(reply[0], 0)
        mapped = connect(tcp_map)
        self.addCleanup(mapped.close)
        mapped.sendall(b"ping")
        self.assertEqual(mapped.recv(4), b"ping")
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        sender.settimeout(WAIT)
        sender.sendto(b"dgram", ("127.0.0.1", udp_map))
        self.assertEqual(sender.recv(16), b"echo:dgram")
        d.signal(signal.SIGHUP)
        d.wait_log(r"starting mapper thread for 127\.0\.0\.1:%d\n" % udp_map, count=2)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), -signal.SIGTERM)
        errors = [line for line in d.log().splitlines() if " Error: " in line or "error: " in line]
        self.assertEqual(errors, [], d.log())


class RunningConfig(ControlTest):
    def test_the_path_in_force_is_kept_for_the_check(self):
        record_dir = tempfile.mkdtemp(prefix="tarvex-run-")
        self.addCleanup(shutil.rmtree, record_dir, True)
        record = os.path.join(record_dir, "running-config")
        d = self.start_control(env={"TARVEX_RUNNING_CONFIG": record})

        def recorded():
            with open(record) as f:
                return f.read()
        self.assertEqual(recorded(), d.path("tarvex.cfg") + "\n")
        d.write("other.cfg", d.read("tarvex.cfg"))
        rc, out, err = self.ctl(d, "switch", "other.cfg")
        self.assertEqual(rc, 0, err)
        self.assertEqual(recorded(), d.path("other.cfg") + "\n")
        # The check reads the file in force, wherever it is run.
        d.write("other.cfg", "[Global]\nnonsense\n")
        p = subprocess.run([CHECK, "--running", record], cwd=record_dir, capture_output=True,
                           text=True, timeout=WAIT)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("Syntax error at %s:2" % d.path("other.cfg"), p.stdout)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), -signal.SIGTERM)
        self.assertFalse(os.path.exists(record))
        p = subprocess.run([CHECK, "--running", record], capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual(p.returncode, 1)
        self.assertIn("names no configuration file of a running daemon", p.stderr)


class StartUpReasons(DaemonTest):
    def test_a_file_in_a_missing_folder_is_said_on_standard_error(self):
        gone = "No such file or directory\n"
        cases = [
            ("pidfile gone/tarvex.pid\n", "tarvex: cannot write the pid file gone/tarvex.pid: "),
            ("userlog gone/users.log\n", "tarvex: the user log gone/users.log cannot be opened: "),
        ]
        for line, said in cases:
            with self.subTest(line=line):
                port = free_port()
                d = self.start("[Global]\nbind 127.0.0.1:%d\nlogfile tarvex.log\n%s" % (port, line))
                d.wait_log(r"almost started")
                d.wait_stdout(re.escape(said + gone))
                self.assertIsNone(d.proc.poll())
        # The main log itself: what it cannot take is said there too.
        d = self.start("[Global]\nbind 0\nlogfile gone/tarvex.log\n", logfile=None)
        d.wait_stdout(re.escape("tarvex: the main log gone/tarvex.log cannot be opened: " + gone))


if __name__ == "__main__":
    unittest.main()
