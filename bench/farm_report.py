"""The farm suite's tables: every figure per K beside one instance alone,
the per-round ratio to one instance alone, and the kill episodes."""

import statistics

from farm import (ALONE, CHECK_INTER_MS, FARM_CONCURRENCY, FARM_SIZES, FARM_STREAMS,
                  KILL_SIZE, PUSH_CONCURRENCY, PUSH_SIZE, column)
from report import aligned, cell, masked, number, print_heading, values


def farm_rows():
    """(label, case, key, format) for every line of the table."""
    out = []
    for c in FARM_CONCURRENCY:
        case = "sess%d" % c
        out += [("sessions/s, %d in flight" % c, case, "rate", "%.0f"),
                ("  p50 ms", case, "p50", "%.3f"),
                ("  p99 ms", case, "p99", "%.3f")]
    out += [("CONNECT %s, %d streams MB/s" % (d, n), "%s%d" % (d, n), "mbps", "%.0f")
            for d in ("up", "down") for n in FARM_STREAMS]
    return out


def against_alone(data, case, col, key):
    """(median, lowest, highest) of the per-round ratio of col to one instance alone."""
    mine = [number(v, key) for v in values(data, case, col)]
    ref = [number(v, key) for v in values(data, case, ALONE)]
    rs = [m / r for m, r in zip(mine, ref) if m is not None and r]
    if not rs:
        return ""
    return "%.2f (%.2f-%.2f)" % (statistics.median(rs), min(rs), max(rs))


def kill_lines(kills):
    head = ["taken out by", "down after ms", "sent to it before", "redispatched",
            "sent to it after", "sessions/s", "clients failed"]
    table = []
    for k in kills:
        if isinstance(k, str):
            table.append(["FAIL: " + masked(k)] + [""] * (len(head) - 1))
            continue
        table.append(["check, observe" if k.get("observe") else "check", "%.0f" % k["down_ms"],
                      str(k["sent_before_down"]), str(k["redispatched"]),
                      str(k["sent_after_down"]), "%.0f" % k["rate"] if k["rate"] else "-",
                      "%s of %s" % (k["failed"], k["done"] if k["done"] is not None else "?")])
    return aligned(head, table)


def kill_verdict(kills):
    done = [k for k in kills if isinstance(k, dict)]
    if not done:
        return "FAIL  no kill episode completed"
    ok = all(k["sent_after_down"] == 0 for k in done)
    worst = max(k["down_ms"] for k in done)
    return "%s  no session sent to the killed instance once haproxy marked it down (%d of %d " \
           "episodes); marked down within %.0f ms at most (check every %d ms, 2 failures)" % (
               "PASS" if ok else "MISS", len(done), len(kills), worst, CHECK_INTER_MS)


def push_lines(pushes):
    head = ["sendconfig s", "reread s", "in force on", "sessions/s", "clients failed",
            "user-log ok lines"]
    table = []
    for p in pushes:
        if isinstance(p, str):
            table.append(["FAIL: " + masked(p)] + [""] * (len(head) - 1))
            continue
        table.append(["%.2f (exit %d)" % (p["push"]["secs"], p["push"]["rc"]),
                      "%.2f (exit %d)" % (p["reread"]["secs"], p["reread"]["rc"]),
                      "%d of %d" % (p["in_force"], p["instances"]),
                      "%.0f" % p["rate"] if p["rate"] else "-",
                      "%s of %s" % (p["failed"], p["done"] if p["done"] is not None else "?"),
                      "%d of %s done" % (p["ok_lines"], p["done"])])
    return aligned(head, table)


def push_verdict(pushes):
    done = [p for p in pushes if isinstance(p, dict)]
    if not done:
        return "FAIL  no push episode completed"
    ok = all(p["push"]["rc"] == 0 and p["reread"]["rc"] == 0 and p["failed"] == 0 and
             p["in_force"] == p["instances"] and p["done"] and p["ok_lines"] == p["done"]
             for p in done)
    return "%s  rolling sendconfig and reread under load: every instance took the file, no " \
           "session failed, one user-log line per session (%d of %d episodes)" % (
               "PASS" if ok and len(done) == len(pushes) else "MISS", len(done), len(pushes))


def print_farm(run):
    data = run["results"]
    cols = [ALONE] + [column(k) for k in FARM_SIZES]
    print_heading(run, "tarvex farm benchmark")
    print()
    print("K tarvex instances behind one haproxy (TCP mode, leastconn, SOCKS5 check), "
          "against one instance alone")
    print()
    head = [""] + cols
    print("\n".join(aligned(head, [[label] + [cell(data, case, c, key, fmt) for c in cols]
                                   for label, case, key, fmt in farm_rows()])))
    print()
    print("Against one instance alone (median of the rounds' ratios, lowest-highest):")
    print()
    rated = [(label, case, key) for label, case, key, _ in farm_rows() if key in ("rate", "mbps")]
    print("\n".join(aligned([""] + cols[1:], [[label] + [against_alone(data, case, c, key)
                                                          for c in cols[1:]]
                                              for label, case, key in rated])))
    kills = run.get("kills", [])
    if kills:
        print()
        print("One of %d instances killed (SIGKILL) under %d sessions in flight, taken out by "
              "the check alone or also by observe layer4; counts from haproxy's stats, before "
              "and after it was marked down:" % (KILL_SIZE, run.get("kill_concurrency", 32)))
        print()
        print("\n".join(kill_lines(kills)))
        print()
        print("  " + kill_verdict(kills))
    pushes = run.get("pushes", [])
    if pushes:
        print()
        print("A rolling push (tarvexctl sendconfig to %d instances, a quarter into the load) and "
              "a rolling reread (half-way) under %d sessions in flight:" % (PUSH_SIZE,
                                                                          PUSH_CONCURRENCY))
        print()
        print("\n".join(push_lines(pushes)))
        print()
        print("  " + push_verdict(pushes))
    notes = list(dict.fromkeys(masked(n) for n in run.get("notes", [])))
    for case, by_col in data.items():
        for c, vals in by_col.items():
            notes += ["%s %s: %s" % (c, case, masked(v)) for v in vals if isinstance(v, str)]
    if notes:
        print()
        print("Notes:")
        for n in dict.fromkeys(notes):
            print("  " + n)
