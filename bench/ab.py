#!/usr/bin/env python3
"""A/B runs of a few cases: two or more servers (two tarvex binaries, or
tarvex and a peer) take turns case by case, round after round, in an order
that alternates, and every run is counted with `perf stat` on the server
(CPU, context switches, system calls) over the load generator's window.
Prints per case and server the medians with the lowest and highest round,
and every server's per-round ratio against the first one. This is how each
lever of docs/benchmark.md was measured before it was kept.

    bench/ab.py --server tarvex=build/tarvex --server new=other/tarvex \\
        --cases sess1,up1,down64 --rounds 8
    bench/ab.py --server tarvex --server microsocks --cases sess1 --rounds 10
    bench/ab.py --server map:old=build/tarvex --server map:new=other/tarvex \
        --server rinetd --cases sess1
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hotspots import EVENTS, case_args  # noqa: E402
from measure import Failed, parse_result, perf_stat_counts  # noqa: E402
from run import Reserved, make_servers  # noqa: E402
from servers import Tarvex, TarvexMap  # noqa: E402


def pick_servers(a, reserved):
    """NAME, NAME=TARVEX-BINARY or map:NAME=TARVEX-BINARY (its TcpMap) for
    every --server."""
    a.quick, a.suite, a.only = False, "all", ""
    known = {s.name: s for s in make_servers(a, reserved)}
    out = []
    for given in a.server:
        name, _, binary = given.partition("=")
        if binary:
            mapper = name.startswith("map:")
            binary = os.path.abspath(binary)
            s = TarvexMap(binary, reserved) if mapper else Tarvex(binary)
            s.name = s.column = name
        elif name in known:
            s = known[name]
        else:
            sys.exit("unknown server %s" % name)
        out.append(s)
    return out


def one_run(a, reserved, server, case, counted):
    """The load generator's result of one run, and the perf stat counts over
    its window when counted."""
    mode, _ = case_args(case)
    load = [os.path.join(a.build, "bench", "bench-load")] + mode + server.path_args("tput") + [
        "--secs", str(a.secs), "--warm", str(a.warm), "--mux-port", str(reserved.mux),
        "--udp-port", str(reserved.udp)]
    gen = subprocess.Popen(load, stdout=subprocess.PIPE, text=True)
    counts = {}
    if counted and server.pid:
        time.sleep(a.warm)
        stat = subprocess.run(["perf", "stat", "-x,", "-e", EVENTS, "-p", str(server.pid), "--",
                               "sleep", str(a.secs)], capture_output=True, text=True)
        counts = perf_stat_counts(stat.stderr)
    out = gen.communicate(timeout=a.secs + a.warm + 60)[0].strip().splitlines()
    return parse_result(out[-1] if out else ""), counts


def run_case(a, reserved, server, case):
    """The figures of a case: throughput or sessions and latency from a run
    alone (perf slows a server that makes a thread per connection), then the
    counts per MB or per session from a second run under perf stat."""
    r, _ = one_run(a, reserved, server, case, False)
    if "mbps" in r:
        fig = {"MB/s": r["mbps"]}
    else:
        fig = {"sessions/s": r["rate"], "p50 ms": r["p50_ms"], "p99 ms": r["p99_ms"]}
    if a.no_counts:
        return fig
    r, counts = one_run(a, reserved, server, case, True)
    unit, per = ("MB", r["mbps"] * a.secs) if "mbps" in r else ("session", r["rate"] * a.secs)
    names = {"task-clock": "CPU ms", "context-switches": "ctx switches",
             "raw_syscalls:sys_enter": "syscalls", "cpu-migrations": "migrations"}
    for event, v in counts.items():
        fig["%s/%s" % (names.get(event, event), unit)] = v / per if per else 0
    return fig


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--server", action="append", required=True,
                    help="NAME (a server of the benchmark), NAME=PATH (a tarvex binary) or "
                    "map:NAME=PATH (its TcpMap)")
    ap.add_argument("--cases", default="sess1", help="comma-separated: upN, downN, sessN")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--secs", type=float, default=1.0)
    ap.add_argument("--warm", type=float, default=0.3)
    ap.add_argument("--no-counts", action="store_true", help="no second run under perf stat")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    reserved = Reserved()
    servers = pick_servers(a, reserved)
    cases = [c for c in a.cases.split(",") if c]
    got = {}  # (case, server) -> list of figure dicts, one per round
    try:
        for s in servers:
            if not s.start():
                sys.exit("%s did not start: %s" % (s.name, s.error))
        for r in range(a.rounds):
            order = servers if r % 2 == 0 else list(reversed(servers))
            for case in cases:
                for s in order:
                    if not s.alive():
                        s.start()
                    try:
                        got.setdefault((case, s.name), []).append(run_case(a, reserved, s, case))
                    except (Failed, subprocess.TimeoutExpired, IndexError) as e:
                        got.setdefault((case, s.name), []).append(None)
                        print("round %d %s %s failed: %s" % (r + 1, case, s.name, e),
                              file=sys.stderr)
            print("round %d of %d done (load average %.1f)" % (r + 1, a.rounds,
                                                              os.getloadavg()[0]),
                  file=sys.stderr, flush=True)
    finally:
        for s in servers:
            s.stop()
        reserved.close()
    first = servers[0].name
    for case in cases:
        print("\n%s (%d rounds)" % (case, a.rounds))
        keys = []
        for s in servers:
            for fig in got.get((case, s.name), []):
                for k in (fig or {}):
                    if k not in keys:
                        keys.append(k)
        for k in keys:
            cells = []
            for s in servers:
                vals = [f[k] for f in got.get((case, s.name), []) if f and k in f]
                if not vals:
                    cells.append("%s -" % s.name)
                    continue
                text = "%s %.4g (%.4g-%.4g)" % (s.name, statistics.median(vals), min(vals),
                                                 max(vals))
                if s.name != first:
                    pairs = [(f[k], b[k]) for f, b in zip(got[(case, first)], got[(case, s.name)])
                             if f and b and k in f and k in b and f[k]]
                    rs = [b / f for f, b in pairs]
                    if rs:
                        text += " = %.2fx (%.2f-%.2f)" % (statistics.median(rs), min(rs), max(rs))
                cells.append(text)
            print("  %-22s %s" % (k, "   ".join(cells)))


if __name__ == "__main__":
    main()
