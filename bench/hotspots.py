#!/usr/bin/env python3
"""Where a relay spends its time in one case of the benchmark: starts the
server, runs the load generator's case, and inside its measured window
records the server with `perf record -g` and counts with `perf stat`
(task clock, context switches, migrations, system calls), then prints the
counts per MB moved or per session, the hottest symbols, and draws a flame
graph (bench/flame.py). Needs linux-perf (scripts/deps --bench). See
docs/benchmark.md, "Where the time goes".

    bench/hotspots.py --server tarvex --case up1 --svg docs/flame-tarvex-up1.svg
    bench/hotspots.py --server go --case down64
    bench/hotspots.py --server tarvex --case sess1 --binary other-build/tarvex
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from flame import fold, svg  # noqa: E402
from measure import parse_result, perf_stat_counts  # noqa: E402
from run import Reserved, make_servers  # noqa: E402

EVENTS = "task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter"


def case_args(case):
    """bench-load's mode and options for a case name: up1, down64, sess1, sess32."""
    m = re.fullmatch(r"(up|down)(\d+)", case)
    if m:
        return ["tput", "--dir", m.group(1), "--streams", m.group(2)], "tput"
    m = re.fullmatch(r"sess(\d+)", case)
    if m:
        return ["sessions", "--conc", m.group(1)], "sess"
    sys.exit("unknown case %s (upN, downN, sessN)" % case)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--server", default="tarvex", help="tarvex, go, microsocks, dante, splice")
    ap.add_argument("--binary", default="", help="another tarvex binary to profile")
    ap.add_argument("--case", default="up1", help="upN, downN, sessN")
    ap.add_argument("--secs", type=float, default=2.0, help="recorded seconds")
    ap.add_argument("--freq", type=int, default=999, help="samples per second and CPU")
    ap.add_argument("--svg", default="", help="write the flame graph here")
    ap.add_argument("--folded", default="", help="write the folded stacks here")
    ap.add_argument("--top", type=int, default=25, help="hottest symbols to print")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.quick, a.suite, a.only = False, "socks", a.server
    reserved = Reserved()
    servers = [s for s in make_servers(a, reserved) if s.name == a.server]
    if not servers:
        sys.exit("no server named %s" % a.server)
    server = servers[0]
    if a.binary:
        server.binary = os.path.abspath(a.binary)
    if not server.start():
        sys.exit("%s did not start: %s" % (server.name, server.error))
    mode, _ = case_args(a.case)
    warm = 0.5
    load = [os.path.join(a.build, "bench", "bench-load")] + mode + server.path_args("tput") + [
        "--secs", str(a.secs + 1.0), "--warm", str(warm), "--mux-port", str(reserved.mux),
        "--udp-port", str(reserved.udp)]
    work = tempfile.mkdtemp(prefix="tarvex-profile-")
    data = os.path.join(work, "perf.data")
    try:
        gen = subprocess.Popen(load, stdout=subprocess.PIPE, text=True)
        time.sleep(warm + 0.5)
        pid = str(server.pid)
        stat = subprocess.Popen(["perf", "stat", "-x,", "-e", EVENTS, "-p", pid, "--",
                                 "sleep", str(a.secs)], stderr=subprocess.PIPE, text=True)
        rec = subprocess.run(["perf", "record", "-q", "-g", "-F", str(a.freq), "-p", pid,
                              "-o", data, "--", "sleep", str(a.secs)],
                             capture_output=True, text=True)
        counts = perf_stat_counts(stat.communicate()[1])
        result = parse_result(gen.communicate()[0].strip().splitlines()[-1])
    finally:
        server.stop()
        reserved.close()
    if rec.returncode != 0:
        sys.exit("perf record failed: " + rec.stderr.strip()[-300:])
    if mode[0] == "tput":
        unit, per = "MB", result["mbps"] * a.secs
        print("%s %s: %.0f MB/s" % (server.name, a.case, result["mbps"]))
    else:
        unit, per = "session", result["rate"] * a.secs
        print("%s %s: %.0f sessions/s, p50 %.3f ms, p99 %.3f ms" % (
            server.name, a.case, result["rate"], result["p50_ms"], result["p99_ms"]))
    for event, v in sorted(counts.items()):
        shown = "CPU ms" if event == "task-clock" else event
        print("  %-28s %10.3f per %s" % (shown, v / per, unit))
    script = subprocess.run(["perf", "script", "-i", data], capture_output=True, text=True)
    stacks = fold(script.stdout.splitlines())
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                             "--sort", "sym", "-g", "none", "--percent-limit", "0.5"],
                            capture_output=True, text=True)
    lines = [ln for ln in report.stdout.splitlines() if ln.strip() and not ln.startswith("#")]
    print("hottest symbols (self):")
    for ln in lines[:a.top]:
        print("  " + ln.strip())
    title = "%s, %s (%s)" % (server.name, a.case, time.strftime("%Y-%m-%d"))
    if a.folded:
        with open(a.folded, "w") as f:
            for stack, n in sorted(stacks.items()):
                f.write("%s %d\n" % (stack, n))
    if a.svg:
        with open(a.svg, "w") as f:
            f.write(svg(stacks, title))
        print("flame graph written to %s" % a.svg)
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
