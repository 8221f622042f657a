"""The table of medians with ratios against the best peer and against the
direct connection, and the target checks as PASS or MISS with their margin."""

import os
import platform
import statistics
import time

PEERS = ("microsocks", "dante")
SUBJECT = "tarvex"
HIGH, LOW = "high", "low"

TPUT_CASES = [("%s%d" % (d, n), "%s, %d stream%s" % (d, n, "s" if n > 1 else ""))
              for d in ("up", "down") for n in (1, 8, 64)]


def rows(counts):
    """(label, case, key, which way is better, format) for every line of the table."""
    out = [("CONNECT %s MB/s" % label, case, "mbps", HIGH, "%.0f") for case, label in TPUT_CASES]
    out += [("CPU s/GiB %s" % label, case, "cpu_per_gib", LOW, "%.2f") for case, label in TPUT_CASES]
    out.append(("CPU s/GiB all streams", "cpu", "s_per_gib", LOW, "%.2f"))
    for c in (1, 32):
        out += [("sessions/s, %d in flight" % c, "sess%d" % c, "rate", HIGH, "%.0f"),
                ("  p50 ms", "sess%d" % c, "p50", LOW, "%.3f"),
                ("  p99 ms", "sess%d" % c, "p99", LOW, "%.3f"),
                ("  p99.9 ms", "sess%d" % c, "p999", LOW, "%.3f"),
                ("  mean ms", "sess%d" % c, "mean", LOW, "%.3f")]
    for n in counts:
        out += [("PSS KB per idle conn @%d" % n, "hold%d" % n, "kb", LOW, "%.1f"),
                ("threads per idle conn @%d" % n, "hold%d" % n, "threads", LOW, "%.3f")]
    out.append(("UDP datagrams/s (echo)", "udp", "rate", HIGH, "%.0f"))
    return out


def add_cpu_totals(data, servers):
    """Per round: CPU seconds over every throughput case / GiB moved in them."""
    cpu = data.setdefault("cpu", {})
    for s in servers:
        if s == "direct":
            continue  # no server process, no CPU figure
        runs = [data.get(case, {}).get(s, []) for case, _ in TPUT_CASES]
        per_round = []
        for values in zip(*runs):
            if all(isinstance(v, dict) and "cpu" in v for v in values):
                gib = sum(v["gib"] for v in values)
                per_round.append({"s_per_gib": sum(v["cpu"] for v in values) / gib})
            else:
                per_round.append("a throughput case failed")
        cpu[s] = per_round


def median(data, case, server, key):
    """(median or None, rounds that failed, first failure text)."""
    values = data.get(case, {}).get(server, [])
    nums = [v[key] for v in values if isinstance(v, dict) and key in v]
    fails = [v for v in values if isinstance(v, str)]
    return (statistics.median(nums) if nums else None), len(fails), (fails[0] if fails else "")


def unsupported(text):
    """The server refuses the command itself (microsocks has no UDP ASSOCIATE)."""
    return "reply code 7" in text


def cell(data, case, server, key, fmt):
    value, nfail, why = median(data, case, server, key)
    if value is None:
        if not data.get(case, {}).get(server):
            return "-"
        if any(isinstance(v, dict) for v in data[case][server]):
            return "n/a"  # measured, but this figure does not apply
        return "n/a" if unsupported(why) else "FAIL"
    return fmt % value + ("*" if nfail else "")


def best_peer(data, case, key, better, servers):
    found = [(median(data, case, s, key)[0], s) for s in PEERS if s in servers]
    found = [(v, s) for v, s in found if v is not None]
    if not found:
        return None, None
    return (max if better == HIGH else min)(found)


def ratio_text(a, b):
    return "%.2fx" % (a / b) if a is not None and b else ""


def print_table(data, servers, counts):
    head = ["", *servers, "vs best peer", "vs direct"]
    table = []
    for label, case, key, better, fmt in rows(counts):
        mine = median(data, case, SUBJECT, key)[0] if SUBJECT in servers else None
        peer, _ = best_peer(data, case, key, better, servers)
        direct = median(data, case, "direct", key)[0] if key in ("mbps", "rate") else None
        table.append([label] + [cell(data, case, s, key, fmt) for s in servers] +
                     [ratio_text(mine, peer), ratio_text(mine, direct)])
    widths = [max(len(r[i]) for r in [head] + table) for i in range(len(head))]
    line = lambda r: "  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i])
                               for i, c in enumerate(r))
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in table:
        print(line(r))


def checks(counts):
    """(text, case, key, better, factor, against) for every target."""
    out = [("CONNECT %s >= 1.2x best peer" % label, case, "mbps", HIGH, 1.2, "peer")
           for case, label in TPUT_CASES]
    out += [("CONNECT %s >= 0.7x direct" % label, case, "mbps", HIGH, 0.7, "direct")
            for case, label in TPUT_CASES if case.endswith("1")]
    out.append(("CPU s/GiB <= 0.8x best peer", "cpu", "s_per_gib", LOW, 0.8, "peer"))
    for c in (1, 32):
        out += [("sessions/s, %d in flight >= 1.2x best peer" % c, "sess%d" % c, "rate", HIGH,
                 1.2, "peer"),
                ("p99, %d in flight <= best peer's p99" % c, "sess%d" % c, "p99", LOW, 1.0,
                 "rate-peer")]
    for n in counts:
        out.append(("PSS per idle conn @%d <= 1.2x best peer" % n, "hold%d" % n, "kb", LOW, 1.2,
                    "peer"))
    out.append(("UDP datagrams/s >= 1.2x best peer", "udp", "rate", HIGH, 1.2, "peer"))
    return out


def check_line(data, servers, text, case, key, better, factor, against):
    mine, nfail, why = median(data, case, SUBJECT, key)
    if mine is None:
        return "FAIL  %s: tarvex has no figure (%s)" % (text, why or "not run")
    if against == "direct":
        ref, who = median(data, case, "direct", key)[0], "direct"
    elif against == "rate-peer":  # the p99 of the peer with the most sessions/s
        _, who = best_peer(data, case, "rate", HIGH, servers)
        ref = median(data, case, who, key)[0] if who else None
    else:
        ref, who = best_peer(data, case, key, better, servers)
    if not ref:
        return "n/a   %s: no reference figure" % text
    r = mine / ref
    ok = r >= factor if better == HIGH else r <= factor
    margin = (r / factor - 1) if better == HIGH else (factor / r - 1) if r else 0
    return "%s  %s: %.2fx %s, margin %+.0f%%%s" % (
        "PASS" if ok else "MISS", text, r, who, 100 * margin,
        " (%d round(s) failed)" % nfail if nfail else "")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def mem_gib():
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30


def print_report(data, servers, counts, args, notes, elapsed):
    add_cpu_totals(data, servers)
    print()
    print("tarvex benchmark, %s, %s (%s), %d CPUs, %.1f GiB, kernel %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), platform.machine(), cpu_model(),
        os.cpu_count(), mem_gib(), platform.release()))
    print("%d interleaved rounds, %.1f s measured per case after %.1f s of warm-up; medians; "
          "%.0f s in all" % (args.rounds, args.secs, args.warm, elapsed))
    print()
    print_table(data, servers, counts)
    print()
    print("* some rounds failed; the median is over the others.  'up' is client to destination.")
    if SUBJECT in servers:
        print()
        print("Targets (tarvex against the best peer of %s, or against direct):" % ", ".join(PEERS))
        for c in checks(counts):
            print("  " + check_line(data, servers, *c))
        if 5000 in counts:
            mine = data.get("hold5000", {}).get(SUBJECT, [])
            ok = mine and all(isinstance(v, dict) for v in mine)
            print("  %s  5000 idle relayed connections held" % ("PASS" if ok else "MISS"))
    failures = []
    for case, by_server in data.items():
        for s, values in by_server.items():
            texts = sorted({v for v in values if isinstance(v, str)})
            failures += ["%s %s: %s" % (s, case, t) for t in texts]
    extra = list(dict.fromkeys(notes)) + failures
    if extra:
        print()
        print("Notes:")
        for n in extra:
            print("  " + n)
