"""run.py, which runs these files under ctest: a test that fails after the
machine ran out of ephemeral ports while it ran is reported as skipped, and
every other failure stays a failure."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import WAIT

HERE = os.path.dirname(os.path.abspath(__file__))

CASES = textwrap.dedent('''
    import errno, threading, unittest
    import chain_support, harness

    class Balancer(chain_support.Peer):
        """An outside server whose own connect found no port, as haproxy
        says it."""
        binary = "haproxy"

        def __init__(self):
            self._noted = 0

        def output(self):
            return "Out of local source ports on the system (Cannot assign requested address)"

    class Cases(unittest.TestCase):
        def test_plain_failure(self):
            self.assertEqual(1, 2)

        def test_error(self):
            raise OSError(errno.ECONNREFUSED, "Connection refused")

        def test_skip_in_a_thread_then_a_failure(self):
            def client():
                try:
                    harness.skip_for_ports("a client's bind")
                except unittest.SkipTest:
                    pass
            t = threading.Thread(target=client)
            t.start()
            t.join()
            self.assertEqual(1, 2)

        def test_a_peer_out_of_ports_then_a_failure(self):
            peer = Balancer()
            harness.watch_for_shortages(peer)
            self.addCleanup(harness.stop_watching, peer)
            self.assertEqual(1, 2)

        def test_uncaught_eaddrnotavail(self):
            raise OSError(errno.EADDRNOTAVAIL, "Cannot assign requested address")

        def test_subtests(self):
            for i in range(2):
                with self.subTest(i=i):
                    if i == 0:
                        harness.skip_for_ports("a bind")
                    self.assertEqual(i, 0)

        def test_zz_a_plain_failure_after_those(self):
            self.assertEqual(1, 2)
''')


class RunTest(unittest.TestCase):
    def test_only_a_failure_after_a_shortage_is_a_skip(self):
        folder = tempfile.mkdtemp(prefix="tarvex-run-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "cases.py"), "w") as f:
            f.write(CASES)
        p = subprocess.run([sys.executable, os.path.join(HERE, "run.py"), "-v", "cases"],
                           cwd=folder, capture_output=True, text=True, timeout=WAIT,
                           env=dict(os.environ, PYTHONPATH=folder, PYTHONDONTWRITEBYTECODE="1"))
        lines = {line.split(" (")[0]: line for line in p.stderr.splitlines() if " ... " in line}
        outcome = {name: line.rsplit(" ... ", 1)[1].split(" ")[0] for name, line in lines.items()}
        self.assertEqual(outcome["test_plain_failure"], "FAIL", p.stderr)
        self.assertEqual(outcome["test_error"], "ERROR", p.stderr)
        self.assertEqual(outcome["test_zz_a_plain_failure_after_those"], "FAIL", p.stderr)
        for name in ("test_skip_in_a_thread_then_a_failure", "test_a_peer_out_of_ports_then_a_failure",
                     "test_uncaught_eaddrnotavail"):
            self.assertEqual(outcome[name], "skipped", p.stderr)
            self.assertIn("the ephemeral port range was used up while it ran", lines[name])
        self.assertIn("it failed with: AssertionError: 1 != 2",
                      lines["test_skip_in_a_thread_then_a_failure"])
        # Both subtests skipped: one for its bind, the other for what it left.
        self.assertIn("(i=0) ... skipped 'a bind: the ephemeral port range is used up'",
                      p.stderr)
        self.assertIn("(i=1) ... skipped 'the ephemeral port range was used up while it ran "
                      "(a bind); it failed with: AssertionError: 1 != 0'", p.stderr)
        self.assertIn("FAILED (failures=2, errors=1, skipped=5)", p.stderr)


if __name__ == "__main__":
    unittest.main()
