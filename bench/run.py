#!/usr/bin/env python3
"""Side-by-side benchmark of tarvex against microsocks and dante-server, with a
direct connection as the physical limit. Every case runs once per round for
every server, in an order that rotates from round to round; the table shows
medians over the rounds. See docs/benchmark.md."""

import argparse
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from limits import raise_limits, held_counts  # noqa: E402
from measure import Failed, Runner  # noqa: E402
from report import print_report  # noqa: E402
from servers import Dante, Direct, Microsocks, Tarvex  # noqa: E402

STREAMS = (1, 8, 64)
CONCURRENCY = (1, 32)


def parse_args():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(root, "build"), help="build folder")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--secs", type=float, default=0.8, help="measured seconds per case")
    ap.add_argument("--warm", type=float, default=0.3, help="seconds of load before measuring")
    ap.add_argument("--quick", action="store_true", help="2 short rounds, 1000 held connections")
    ap.add_argument("--only", default="", help="comma-separated servers to run (direct always runs)")
    ap.add_argument("--json", default="", help="also write every measurement to this file")
    a = ap.parse_args()
    if a.quick:
        a.rounds, a.secs, a.warm = 2, 0.4, 0.2
    a.build = os.path.abspath(a.build)  # servers run in folders of their own
    return a


class Results:
    """Every measurement by (case, server): a list with one entry per round,
    each a dict of numbers or the text of a failure."""

    def __init__(self):
        self.data = {}

    def add(self, case, server, value):
        self.data.setdefault(case, {}).setdefault(server, []).append(value)

    def record(self, case, server, fn):
        if not server.alive():
            self.add(case, server.name, "server not running (%s)" % (server.error or "exited"))
            return
        try:
            self.add(case, server.name, fn())
        except Failed as e:
            self.add(case, server.name, str(e))


def ensure_running(server, notes):
    if server.alive():
        return
    if server.proc is not None:
        code = server.proc.poll()
        notes.append("%s exited (status %s), restarted: %s" % (server.name, code, server.output_tail()))
    server.start()


def one_round(r, servers, runner, results, counts, notes):
    order = servers[r % len(servers):] + servers[:r % len(servers)]
    for s in order:
        s.start()
        if s.error:
            notes.append("%s: %s" % (s.name, s.error))
    relays = [s for s in order if not s.is_direct]
    for s in relays:
        if not s.alive():
            for n in counts:
                results.add("hold%d" % n, s.name, "server not running (%s)" % s.error)
            continue
        held = runner.hold(s, counts)
        for n in counts:
            v = held.get(n, Failed("not reached"))
            results.add("hold%d" % n, s.name, str(v) if isinstance(v, Failed) else v)
        # A server that makes a thread or process per connection needs a
        # moment to let them all go before the next case.
        time.sleep(0.5)
    for direction in ("up", "down"):
        for n in STREAMS:
            for s in order:
                ensure_running(s, notes)
                results.record("%s%d" % (direction, n), s, lambda: runner.tput(s, direction, n))
    for c in CONCURRENCY:
        for s in order:
            ensure_running(s, notes)
            results.record("sess%d" % c, s, lambda: runner.sessions(s, c))
    for s in order:
        ensure_running(s, notes)
        results.record("udp", s, lambda: runner.udp(s))


def main():
    a = parse_args()
    load = os.path.join(a.build, "bench", "bench-load")
    if not os.access(load, os.X_OK):
        sys.exit("%s is missing: build first (scripts/bench does)" % load)
    limit_notes = raise_limits()
    counts = held_counts(a.quick)
    servers = [Direct(), Microsocks(), Dante(), Tarvex(os.path.join(a.build, "tarvex"))]
    if a.only:
        keep = set(a.only.split(",")) | {"direct"}
        servers = [s for s in servers if s.name in keep]
    runner = Runner(load, a)
    results, notes = Results(), list(limit_notes)
    started = time.monotonic()
    # Other work on the machine skews every figure; the report shows how much there was.
    notes.append("load average before the run: %.1f" % os.getloadavg()[0])
    try:
        for r in range(a.rounds):
            t = time.monotonic()
            one_round(r, servers, runner, results, counts, notes)
            print("round %d of %d done in %.0f s" % (r + 1, a.rounds, time.monotonic() - t),
                  file=sys.stderr, flush=True)
    finally:
        for s in servers:
            s.stop()
    notes.append("load average after the run (1, 5, 15 min): %.1f %.1f %.1f" % os.getloadavg())
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rounds": a.rounds, "secs": a.secs, "results": results.data}, f, indent=1)
    print_report(results.data, [s.name for s in servers], counts, a, notes,
                 time.monotonic() - started)


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    main()
