"""Re-reads every 50 ms while 20 relays run: every re-read succeeds, no relay
is cut or loses a byte, and the daemon gives back every thread and
descriptor."""

import signal
import time
import unittest

from soak_support import (LOADED, LoadTest, Relay, config, settled_count, wait_accounted,
                          wait_idle)


class RereadsDuringRelays(LoadTest):
    def test_rereads_every_50_ms_while_20_relays_run(self):
        d, idle = self.start()
        relays = [Relay(self.port, self.echo.port, i) for i in range(20)]
        for r in relays:
            r.start()
        # Each re-read changes the file a little (the level, a User entry
        # nobody uses), so that every one builds and installs a generation.
        rereads = 60
        for n in range(rereads):
            extra = "[User]\nip 10.9.9.%d\nauth 0\n" % (n % 250 + 1) if n % 2 else ""
            d.write("tarvex.cfg", config(self.port, loglevel=2 + n % 2, extra=extra))
            d.signal(signal.SIGHUP)
            time.sleep(0.05)
        # Re-reads asked for while one runs fold into the next; every one
        # that ran succeeded (each load says that no control connection is
        # configured), and none cut a relay.
        loads = settled_count(d, LOADED)
        self.assertGreater(loads - 1, rereads // 4, d.log()[-2000:])
        log = d.log()
        self.assertNotIn("Rereading config file failed", log)
        self.assertNotIn("Client changed on config rereading", log)
        for r in relays:
            r.finish()
            self.assertIsNone(r.error)
            self.assertGreater(r.rounds, 0)
        self.assertIsNone(d.proc.poll())
        self.assert_serves(d)
        wait_accounted(self, d)
        wait_idle(self, d, idle)


if __name__ == "__main__":
    unittest.main()
