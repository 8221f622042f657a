#!/usr/bin/env python3
"""Side-by-side benchmark of tarvex against other SOCKS5 servers (microsocks,
dante-server, a Go server made of armon/go-socks5) and of tarvex's port
mappers against port forwarders (socat, rinetd, haproxy), with a direct
connection as the physical limit. Every case runs once per round for every
server, in an order that rotates from round to round; the tables show
medians over the rounds. See docs/benchmark.md."""

import argparse
import json
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from limits import raise_limits, held_counts  # noqa: E402
from measure import Failed, Runner  # noqa: E402
from report import print_report  # noqa: E402
from servers import (Dante, Direct, Direct6, GoSocks, GoSocks6, GoSocksLogin,  # noqa: E402
                     Haproxy, Microsocks, Microsocks6, MicrosocksLogin, Rinetd, SocatTcp, SocatUdp,
                     SpliceRelay, Tarvex, Tarvex6, TarvexCopy, TarvexLog10, TarvexLogin, TarvexMap,
                     TarvexMapPark, TarvexPark)
from cases import (CONCURRENCY, COUNTED, IPV6_CONCURRENCY, IPV6_PREFIX,  # noqa: E402
                   IPV6_STREAMS, LOGIN_CONCURRENCY, MAP_CONCURRENCY, MAP_HOLD_ALL,
                   MAP_STREAMS, OTHER_PATHS, OTHER_STREAMS, STREAMS, case_name,
                   counted_case)


def parse_args():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(root, "build"), help="build folder")
    ap.add_argument("--rounds", type=int, default=None, help="rounds (5; 2 with --quick)")
    ap.add_argument("--secs", type=float, default=0.5, help="measured seconds per case")
    ap.add_argument("--warm", type=float, default=0.15, help="seconds of load before measuring")
    ap.add_argument("--quick", action="store_true", help="2 short rounds, 1000 held connections")
    ap.add_argument("--only", default="",
                    help="comma-separated servers or columns to run (direct always runs)")
    ap.add_argument("--suite", choices=("all", "socks", "map", "farm"), default="all",
                    help="the SOCKS servers, the port forwarders, both, or tarvex instances "
                    "behind haproxy (farm: not part of all)")
    ap.add_argument("--cases", default="",
                    help="comma-separated kinds of case to run: tput, sess, hold, login, copy, "
                    "log10, v6, counts, udp (all)")
    ap.add_argument("--json", default="", help="also write every measurement to this file")
    ap.add_argument("--from-json", default="",
                    help="measure nothing: report (and plot) the measurements of this file")
    ap.add_argument("--plot", default="", help="draw the ratios into this SVG file")
    a = ap.parse_args()
    if a.quick:
        a.secs, a.warm = 0.4, 0.2
    if a.rounds is None:
        a.rounds = 2 if a.quick else 5
    a.build = os.path.abspath(a.build)  # servers run in folders of their own
    return a


class Reserved:
    """The mux port (TCP, 127.0.0.1) and the UDP echo port (127.0.0.2) that
    the forwarders lead to. Each is kept bound with SO_REUSEPORT for the whole
    run, so that no other socket takes it between two runs of the load
    generator, which binds it the same way; the held sockets never listen,
    and the UDP one is connected elsewhere, so nothing reaches them."""

    def __init__(self):
        self.socks = []
        self.mux = self._hold(socket.SOCK_STREAM, "127.0.0.1")
        self.udp = self._hold(socket.SOCK_DGRAM, "127.0.0.2")
        self.socks[-1].connect(("127.0.0.2", 9))

    def _hold(self, kind, host):
        s = socket.socket(socket.AF_INET, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((host, 0))
        self.socks.append(s)
        return s.getsockname()[1]

    def close(self):
        for s in self.socks:
            s.close()


class Results:
    """Every measurement by (case, column): a list with one entry per round,
    each a dict of numbers or the text of a failure."""

    def __init__(self):
        self.data = {}

    def add(self, case, column, value):
        self.data.setdefault(case, {}).setdefault(column, []).append(value)

    def record(self, case, server, fn):
        if not server.alive():
            self.add(case, server.column,
                     "server not running (%s)" % (server.error or "exited"))
            return
        try:
            self.add(case, server.column, fn())
        except Failed as e:
            self.add(case, server.column, str(e))


def ensure_running(server, notes):
    if server.alive():
        return
    if server.proc is not None:
        code = server.proc.poll()
        notes.append("%s exited (status %s), restarted: %s" % (server.name, code,
                                                              server.output_tail()))
    server.start()


def run_cases(order, group, results, notes, cases, member=None):
    """cases: (case name, function of the server) for every case of the group,
    each run for the servers of the group; with member, for the servers
    (direct aside) that run member's cases."""
    if not wanted(group):
        return
    for name, fn in cases:
        for s in order:
            if (member or group) in s.groups and not (member and s.is_direct):
                ensure_running(s, notes)
                results.record(name, s, lambda: fn(s))


WANTED = set()  # the kinds of case to run (--cases); empty: all


def wanted(group):
    return not WANTED or group in WANTED


def one_suite(suite, r, servers, runner, results, counts, notes):
    mine = [s for s in servers if s.suite == suite or (s.is_direct and suite == "socks")]
    if not mine:
        return
    order = mine[r % len(mine):] + mine[:r % len(mine)]
    for s in order:
        s.start()
        if s.error:
            notes.append("%s: %s" % (s.name, s.error))
    for s in order:
        if "hold" not in s.groups or not wanted("hold"):
            continue
        if not s.alive():
            for n in (counts if suite == "socks" or s.column in MAP_HOLD_ALL else counts[:1]):
                results.add(case_name(suite, "hold%d" % n), s.column,
                            "server not running (%s)" % s.error)
            continue
        mine = counts if suite == "socks" or s.column in MAP_HOLD_ALL else counts[:1]
        held = runner.hold(s, mine)
        for n in mine:
            v = held.get(n, Failed("not reached"))
            results.add(case_name(suite, "hold%d" % n), s.column,
                        str(v) if isinstance(v, Failed) else v)
        # A server that makes a thread or process per connection needs a
        # moment to let them all go before the next case.
        time.sleep(0.5)
    streams = STREAMS if suite == "socks" else MAP_STREAMS
    conc = CONCURRENCY if suite == "socks" else MAP_CONCURRENCY
    run_cases(order, "tput", results, notes,
              [(case_name(suite, "%s%d" % (d, n)), lambda s, d=d, n=n: runner.tput(s, d, n))
               for d in ("up", "down") for n in streams])
    run_cases(order, "sess", results, notes,
              [(case_name(suite, "sess%d" % c), lambda s, c=c: runner.sessions(s, c))
               for c in conc])
    if suite == "socks":
        run_cases(order, "login", results, notes,
                  [("login%d" % c, lambda s, c=c: runner.sessions(s, c, "login"))
                   for c in LOGIN_CONCURRENCY])
        for path, _ in OTHER_PATHS:
            run_cases(order, path, results, notes,
                      [("%s-%s%d" % (path, d, OTHER_STREAMS),
                        lambda s, d=d: runner.tput(s, d, OTHER_STREAMS)) for d in ("up", "down")])
        run_cases(order, "v6", results, notes, [
            ("%sup%d" % (IPV6_PREFIX, IPV6_STREAMS), lambda s: runner.tput(s, "up", IPV6_STREAMS)),
            ("%ssess%d" % (IPV6_PREFIX, IPV6_CONCURRENCY),
             lambda s: runner.sessions(s, IPV6_CONCURRENCY))])
    if suite == "socks":
        # Counted after the figures, in runs of their own; a server that
        # has no sessions (the splice relay) is counted for throughput only.
        for kind, n in COUNTED:
            run_cases(order, "counts", results, notes,
                      [(counted_case(kind, n), lambda s, m=(kind, n): runner.counted(s, m))],
                      member="sess" if kind == "sess" else "tput")
    run_cases(order, "udp", results, notes, [(case_name(suite, "udp"), runner.udp)])
    for s in order:
        s.stop()


def make_servers(a, reserved):
    b = a.build
    socks = [Direct(), SpliceRelay(os.path.join(b, "bench", "bench-splice")), Microsocks(), MicrosocksLogin(), Dante(),
             GoSocks(os.path.join(b, "bench", "go-socks5")),
             GoSocksLogin(os.path.join(b, "bench", "go-socks5")),
             Tarvex(os.path.join(b, "tarvex")), TarvexPark(os.path.join(b, "tarvex")),
             TarvexLogin(os.path.join(b, "tarvex")),
             TarvexCopy(os.path.join(b, "tarvex"), os.path.join(b, "modules", "example.so")),
             TarvexLog10(os.path.join(b, "tarvex")),
             Direct6(), Microsocks6(), GoSocks6(os.path.join(b, "bench", "go-socks5")),
             Tarvex6(os.path.join(b, "tarvex"))]
    forwarders = [SocatTcp(reserved), SocatUdp(reserved), Rinetd(reserved), Haproxy(reserved),
                  TarvexMap(os.path.join(b, "tarvex"), reserved),
                  TarvexMapPark(os.path.join(b, "tarvex"), reserved)]
    servers = socks + forwarders
    if a.suite == "socks":
        servers = socks
    elif a.suite == "map":
        servers = [socks[0]] + forwarders  # direct: the limit for the forwarders too
    if a.only:
        keep = set(a.only.split(",")) | {"direct"}
        servers = [s for s in servers if s.name in keep or s.column in keep]
    return servers


def farm_run(a, runner, reserved, results, notes):
    """The farm suite (bench/farm.py): its own cases, columns and kill episodes."""
    from farm import KILL_CONCURRENCY, measure_farm
    try:
        kills, pushes = measure_farm(a, runner, results, notes)
    finally:
        reserved.close()
    notes.append("load average after the run (1, 5, 15 min): %.1f %.1f %.1f" % os.getloadavg())
    return {"suite": "farm", "rounds": a.rounds, "secs": a.secs, "warm": a.warm, "notes": notes,
            "results": results.data, "kills": kills, "kill_concurrency": KILL_CONCURRENCY,
            "pushes": pushes}


def measure(a):
    load = os.path.join(a.build, "bench", "bench-load")
    if not os.access(load, os.X_OK):
        sys.exit("%s is missing: build first (scripts/bench does)" % load)
    limit_notes = raise_limits()
    counts, cut_notes = held_counts(a.quick)
    if a.suite != "farm":  # the farm holds no idle connections
        limit_notes += cut_notes
    reserved = Reserved()
    runner = Runner(load, a, reserved)
    results, notes = Results(), list(limit_notes)
    # Other work on the machine skews every figure; the report shows how much there was.
    notes.append("load average before the run (1, 5, 15 min): %.1f %.1f %.1f" % os.getloadavg())
    if a.suite == "farm":
        return farm_run(a, runner, reserved, results, notes)
    servers = make_servers(a, reserved)
    try:
        for r in range(a.rounds):
            t = time.monotonic()
            for suite in ("socks", "map"):
                one_suite(suite, r, servers, runner, results, counts, notes)
            print("round %d of %d done in %.0f s (load average %.1f)" % (
                r + 1, a.rounds, time.monotonic() - t, os.getloadavg()[0]),
                file=sys.stderr, flush=True)
    finally:
        for s in servers:
            s.stop()
        reserved.close()
    notes.append("load average after the run (1, 5, 15 min): %.1f %.1f %.1f" % os.getloadavg())
    columns = []
    for s in servers:
        if s.column not in columns:
            columns.append(s.column)
    suites = sorted({s.suite for s in servers if not s.is_direct})
    return {"rounds": a.rounds, "secs": a.secs, "warm": a.warm, "counts": counts,
            "columns": columns, "suites": suites, "notes": notes, "results": results.data}


def main():
    a = parse_args()
    WANTED.update(c for c in a.cases.split(",") if c)
    started = time.monotonic()
    if a.from_json:
        with open(a.from_json) as f:
            run = json.load(f)
    else:
        run = measure(a)
        run["elapsed"] = time.monotonic() - started
        run["when"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        if a.json:
            with open(a.json, "w") as f:
                json.dump(run, f, indent=1)
    farm = run.get("suite") == "farm"
    if farm:
        from farm_report import print_farm
        print_farm(run)
    else:
        print_report(run)
    if a.plot:
        from plot import plot, plot_farm  # matplotlib only when asked for
        (plot_farm if farm else plot)(run, a.plot)
        print("\nplot written to %s" % a.plot)


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    main()
