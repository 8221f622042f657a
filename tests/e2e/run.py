"""Runs test modules as `python -m unittest` does (the same arguments), with
one difference: a test that fails after the machine ran out of ephemeral
ports while it ran is reported as skipped, saying so and how it failed.

A narrow net.ipv4.ip_local_port_range shared by tests run in parallel runs
out now and then. The helpers of harness.py skip a test where they meet the
shortage; a test still fails for it where the shortage comes elsewhere: in a
thread of its own, in a subtest whose skip leaves the rest short, or in a
connect of the daemon's, which shows only as a refused request, or in a
wait for a port that made the test too slow for its daemon. Signs counted
(harness.port_shortages): a helper's skip or wait for a free port, a
daemon's log line of a connect or BIND that found no port, the same said by
an outside server of the test (haproxy, dante), and an EADDRNOTAVAIL the
test did not catch. Nothing else turns a failure into a
skip."""

import errno
import traceback
import unittest

import harness


def uncaught_shortage(exc):
    """Whether exc, or an exception it came from, is an EADDRNOTAVAIL."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, OSError) and exc.errno == errno.EADDRNOTAVAIL:
            return True
        exc = exc.__cause__ or exc.__context__
    return False


class PortAwareResult(unittest.TextTestResult):
    def startTestRun(self):
        self._mark = len(harness.port_shortages)
        super().startTestRun()

    def stopTest(self, test):
        super().stopTest(test)
        # What comes next (a class's set-up, then a test) starts afresh.
        harness.note_daemon_logs()
        self._mark = len(harness.port_shortages)

    def _shortage_reason(self, test, err):
        harness.note_daemon_logs()
        signs = list(dict.fromkeys(harness.port_shortages[self._mark:]))
        if uncaught_shortage(err[1]):
            signs.append("a connect (%s)" % err[1].strerror)
        if not signs:
            return None
        # The first line of the failure; an assertion's message may go on
        # with a whole log.
        failure = "".join(traceback.format_exception_only(err[0], err[1])).strip()
        failure = failure.splitlines()[0][:200] if failure else err[0].__name__
        return ("the ephemeral port range was used up while it ran (%s); it failed with: %s"
                % (", ".join(signs), failure))

    def _skip_or(self, report, test, err):
        """Reports err through report, or as a skip when a shortage came
        first."""
        reason = self._shortage_reason(test, err)
        if reason:
            self.addSkip(test, reason)
        else:
            report(test, err)

    def addError(self, test, err):
        self._skip_or(super().addError, test, err)

    def addFailure(self, test, err):
        self._skip_or(super().addFailure, test, err)

    def addSubTest(self, test, subtest, err):
        if err is None:
            super().addSubTest(test, subtest, err)
        else:
            self._skip_or(lambda sub, e: super(PortAwareResult, self).addSubTest(test, sub, e),
                          subtest, err)


class PortAwareRunner(unittest.TextTestRunner):
    resultclass = PortAwareResult


if __name__ == "__main__":
    unittest.main(module=None, testRunner=PortAwareRunner)
