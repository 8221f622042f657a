"""The tables of medians with ratios against the best peer and against the
direct connection, and the target checks as PASS or MISS with their margin.

A ratio is taken in every round (tarvex against that round's best peer, or
against that round's direct figure) and the median of those is shown, with
the lowest and highest round beside it as the noise."""

import os
import platform
import re
import statistics
import time

from cases import (CONCURRENCY, COUNTED, IPV6_CONCURRENCY, IPV6_PREFIX, IPV6_STREAMS,
                   LOGIN_CONCURRENCY, MAP_CONCURRENCY, MAP_STREAMS, OTHER_PATHS,
                   OTHER_STREAMS, STREAMS, base_case, case_name, counted_case)

SUBJECT = "tarvex"
SPLICE = "splice"  # the trivial splice relay: a reference, not a peer
HIGH, LOW = "high", "low"


def plural(n, word):
    return "%d %s%s" % (n, word, "s" if n > 1 else "")


class Table:
    def __init__(self, suite, title, peers, columns, streams, tput_label, sess_label):
        self.suite, self.title, self.peers, self.columns = suite, title, peers, columns
        self.streams = streams
        self.tput_cases = [(case_name(suite, "%s%d" % (d, n)), "%s, %s" % (d, plural(n, "stream")))
                           for d in ("up", "down") for n in streams]
        self.cpu_case = case_name(suite, "cpu")
        self.tput_label, self.sess_label = tput_label, sess_label


TABLES = [
    Table("socks", "SOCKS5 servers", ("microsocks", "dante", "go"),
          ("direct", "splice", "microsocks", "dante", "go", "tarvex", "tarvex-park"), STREAMS,
          "CONNECT",
          "sessions/s"),
    Table("map", "Port forwarders (tarvex: TcpMap and UdpMap)", ("socat", "rinetd", "haproxy"),
          ("direct", "socat", "rinetd", "haproxy", "tarvex", "tarvex-park"), MAP_STREAMS, "forward",
          "forwarded sessions/s"),
]


def rows(t, counts):
    """(label, case, key, which way is better, format) for every line of a table."""
    out = [("%s %s MB/s" % (t.tput_label, label), case, "mbps", HIGH, "%.0f")
           for case, label in t.tput_cases]
    out += [("CPU s/GiB %s" % label, case, "cpu_per_gib", LOW, "%.2f")
            for case, label in t.tput_cases]
    out.append(("CPU s/GiB all streams", t.cpu_case, "s_per_gib", LOW, "%.2f"))
    for c in (CONCURRENCY if t.suite == "socks" else MAP_CONCURRENCY):
        case = case_name(t.suite, "sess%d" % c)
        out += [("%s, %d in flight" % (t.sess_label, c), case, "rate", HIGH, "%.0f"),
                ("  p50 ms", case, "p50", LOW, "%.3f"),
                ("  p99 ms", case, "p99", LOW, "%.3f"),
                ("  p99.9 ms", case, "p999", LOW, "%.3f"),
                ("  mean ms", case, "mean", LOW, "%.3f")]
    if t.suite == "socks":
        up = "%sup%d" % (IPV6_PREFIX, IPV6_STREAMS)
        sess = "%ssess%d" % (IPV6_PREFIX, IPV6_CONCURRENCY)
        out += [("over ::1: CONNECT up, %s MB/s" % plural(IPV6_STREAMS, "stream"), up, "mbps",
                 HIGH, "%.0f"),
                ("over ::1: sessions/s, %d in flight" % IPV6_CONCURRENCY, sess, "rate", HIGH,
                 "%.0f"),
                ("  p50 ms", sess, "p50", LOW, "%.3f"),
                ("  p99 ms", sess, "p99", LOW, "%.3f")]
        for path, what in OTHER_PATHS:
            for d in ("up", "down"):
                case = "%s-%s%d" % (path, d, OTHER_STREAMS)
                label = "%s, %s" % (d, plural(OTHER_STREAMS, "stream"))
                out += [("CONNECT %s MB/s, %s" % (label, what), case, "mbps", HIGH, "%.0f"),
                        ("  CPU s/GiB", case, "cpu_per_gib", LOW, "%.2f")]
        for c in LOGIN_CONCURRENCY:
            case = "login%d" % c
            out += [("sessions/s with login, %d in flight" % c, case, "rate", HIGH, "%.0f"),
                    ("  p50 ms", case, "p50", LOW, "%.3f"),
                    ("  p99 ms", case, "p99", LOW, "%.3f")]
    if t.suite == "socks":
        for kind, n in COUNTED:
            case = counted_case(kind, n)
            per = ("session, %d in flight" % n if kind == "sess" else
                   "MB, %s %s" % (kind, plural(n, "stream")))
            out += [("context switches per %s" % per, case, "cs", LOW, "%.2f"),
                     ("  system calls", case, "sys", LOW, "%.1f"),
                     ("  CPU ms", case, "cpu_ms", LOW, "%.3f")]
    for n in counts:
        case = case_name(t.suite, "hold%d" % n)
        out += [("PSS KB per idle conn @%d" % n, case, "kb", LOW, "%.1f"),
                ("threads per idle conn @%d" % n, case, "threads", LOW, "%.3f"),
                ("  kernel TCP buffers KB (machine)", case, "sock_kb", LOW, "%.1f"),
                ("  kernel slab KB (machine)", case, "slab_kb", LOW, "%.1f")]
    out.append(("UDP datagrams/s (echo)", case_name(t.suite, "udp"), "rate", HIGH, "%.0f"))
    return out


def add_cpu_totals(data, t):
    """Per round: CPU seconds over every throughput case / GiB moved in them."""
    cpu = data.setdefault(t.cpu_case, {})
    for s in t.columns:
        if s == "direct":
            continue  # no server process, no CPU figure
        runs = [data.get(case, {}).get(s, []) for case, _ in t.tput_cases]
        if not any(runs):
            continue
        per_round = []
        for values in zip(*runs):
            if all(isinstance(v, dict) and "cpu" in v for v in values):
                gib = sum(v["gib"] for v in values)
                per_round.append({"s_per_gib": sum(v["cpu"] for v in values) / gib})
            else:
                per_round.append("a throughput case failed")
        cpu[s] = per_round


def values(data, case, server):
    """The per-round entries; direct's forwarder figures are its SOCKS ones."""
    if server == "direct":
        case = base_case(case)
    return data.get(case, {}).get(server, [])


def number(entry, key):
    return entry[key] if isinstance(entry, dict) and key in entry else None


def median(data, case, server, key):
    """(median or None, rounds that failed, first failure text)."""
    vals = values(data, case, server)
    nums = [v[key] for v in vals if isinstance(v, dict) and key in v]
    fails = [v for v in vals if isinstance(v, str)]
    return (statistics.median(nums) if nums else None), len(fails), (fails[0] if fails else "")


def unsupported(text):
    """The server refuses the command itself (microsocks and go have no UDP ASSOCIATE)."""
    return "reply code 7" in text


def cell(data, case, server, key, fmt):
    value, nfail, why = median(data, case, server, key)
    if value is None:
        vals = values(data, case, server)
        if not vals:
            return "-"
        if any(isinstance(v, dict) for v in vals):
            return "n/a"  # measured, but this figure does not apply
        return "n/a" if unsupported(why) else "FAIL"
    return fmt % value + ("*" if nfail else "")


def pick(vals, better):
    return (max if better == HIGH else min)(vals)


def best_peer(data, t, case, key, better):
    """The peer with the best median, and that median."""
    found = [(median(data, case, s, key)[0], s) for s in t.peers if s in t.columns]
    found = [(v, s) for v, s in found if v is not None]
    if not found:
        return None, None
    return pick(found, better)


def round_refs(data, t, case, key, better, against):
    """The reference figure of every round: the best peer of that round, the
    direct figure, or the p99 of the peer with the most sessions in it."""
    if against in ("direct", SPLICE):
        return [number(v, key) for v in values(data, case, against)]
    peers = [s for s in t.peers if s in t.columns and values(data, case, s)]
    rounds = max((len(values(data, case, s)) for s in peers), default=0)
    refs = []
    for r in range(rounds):
        got = []
        for s in peers:
            vals = values(data, case, s)
            if r < len(vals):
                rank = number(vals[r], "rate" if against == "rate-peer" else key)
                if rank is not None:
                    got.append((rank, number(vals[r], key)))
        if not got:
            refs.append(None)
            continue
        chosen = max(got) if (against == "rate-peer" or better == HIGH) else min(got)
        refs.append(chosen[1])
    return refs


def ratios(data, t, case, key, better, against):
    """Per-round ratios of tarvex to the reference: (median, lowest, highest) or None."""
    mine = [number(v, key) for v in values(data, case, SUBJECT)]
    refs = round_refs(data, t, case, key, better, against)
    rs = [m / r for m, r in zip(mine, refs) if m is not None and r]
    if not rs:
        return None
    return statistics.median(rs), min(rs), max(rs)


def ratio_text(r):
    if r is None:
        return ""
    med, lo, hi = r
    return "%.2fx (%.2f-%.2f)" % (med, lo, hi)


def table_lines(data, t, counts):
    splice = SPLICE in t.columns and SUBJECT in t.columns
    head = ["", *t.columns, "vs best peer (rounds)", "vs direct (rounds)"]
    if splice:
        head.append("vs splice (rounds)")
    table = []
    for label, case, key, better, fmt in rows(t, counts):
        # Threads per connection are a design, not a figure to beat; the
        # kernel's figures are the machine's, all ends of both hops.
        rated = SUBJECT in t.columns and key not in ("threads", "sock_kb", "slab_kb")
        r_peer = ratios(data, t, case, key, better, "peer") if rated else None
        r_direct = (ratios(data, t, case, key, better, "direct")
                    if key in ("mbps", "rate") and SUBJECT in t.columns else None)
        line = [label] + [cell(data, case, s, key, fmt) for s in t.columns] + [
            ratio_text(r_peer), ratio_text(r_direct)]
        if splice:
            line.append(ratio_text(ratios(data, t, case, key, better, SPLICE)
                                   if key in ("mbps", "cpu_per_gib", "s_per_gib") else None))
        table.append(line)
    return aligned(head, table)


def aligned(head, table):
    """The lines of a table: the first column left-aligned, the others right."""
    widths = [max(len(r[i]) for r in [head] + table) for i in range(len(head))]

    def line(r):
        return "  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i])
                         for i, c in enumerate(r)).rstrip()
    return [line(head), "  ".join("-" * w for w in widths)] + [line(r) for r in table]


TARGET_STREAMS = (1, 8, 64)  # the stream counts the throughput targets are set for

# The targets: (text, case, key, better, factor, against). against is "peer"
# (the best peer of each round), "direct", "rate-peer" (the p99 of the peer
# with the most sessions) or "peer-or-direct" (the best peer, unless it comes
# within 20 % of direct: then 0.95 times direct).


def socks_targets(counts):
    t = TABLES[0]
    out = [("CONNECT %s, %s >= 1.2x best peer, or >= 0.95x direct where the best peer is within "
            "20%% of direct" % (d, plural(n, "stream")), "%s%d" % (d, n), "mbps", HIGH, 1.2,
            "peer-or-direct") for d in ("up", "down") for n in TARGET_STREAMS]
    out += [("CONNECT %s, 1 stream >= 0.9x direct" % d, "%s1" % d, "mbps", HIGH, 0.9, "direct")
            for d in ("up", "down")]
    out.append(("CPU s/GiB all streams <= 0.7x best peer", t.cpu_case, "s_per_gib", LOW, 0.7,
                "peer"))
    for c in (1, 32):
        out += [("sessions/s, %d in flight >= 1.3x best peer" % c, "sess%d" % c, "rate", HIGH,
                 1.3, "peer"),
                # One at a time the session is latency alone: its p99 is to
                # be well below the peer's, not just below.
                ("p99, %d in flight <= %s the best peer's p99" % (c, "0.8x" if c == 1 else "1.0x"),
                 "sess%d" % c, "p99", LOW, 0.8 if c == 1 else 1.0, "rate-peer")]
    for n in counts:
        out.append(("PSS per idle conn @%d <= best peer's" % n, "hold%d" % n, "kb", LOW, 1.0,
                    "peer"))
    out.append(("UDP datagrams/s >= 1.5x best peer", "udp", "rate", HIGH, 1.5, "peer"))
    return out


def map_targets(counts):
    t = TABLES[1]
    out = [("TcpMap %s >= 1.2x best forwarder" % label, case, "mbps", HIGH, 1.2, "peer")
           for case, label in t.tput_cases]
    out.append(("TcpMap CPU s/GiB all streams <= 0.8x best forwarder", t.cpu_case, "s_per_gib",
                LOW, 0.8, "peer"))
    for c in MAP_CONCURRENCY:
        out.append(("TcpMap sessions/s, %d in flight >= 1.2x best forwarder" % c,
                    case_name("map", "sess%d" % c), "rate", HIGH, 1.2, "peer"))
    out.append(("TcpMap PSS per idle conn @%d <= best forwarder's" % counts[0],
                case_name("map", "hold%d" % counts[0]), "kb", LOW, 1.0, "peer"))
    return out


def check_line(data, t, text, case, key, better, factor, against):
    mine = median(data, case, SUBJECT, key)
    if mine[0] is None:
        return "FAIL", "FAIL  %s: tarvex has no figure (%s)" % (text, mine[2] or "not run")
    how = against
    if against == "peer-or-direct":
        peer, direct = best_peer(data, t, case, key, better)[0], median(data, case, "direct",
                                                                        key)[0]
        how = "peer"
        if peer and direct and peer >= 0.8 * direct:
            how, factor = "direct", 0.95
    r = ratios(data, t, case, key, better, how)
    if r is None:
        return "n/a", "n/a   %s: no reference figure" % text
    if how == "direct":
        who = "direct"
    else:
        who = best_peer(data, t, case, "rate" if how == "rate-peer" else key,
                        HIGH if how == "rate-peer" else better)[1]
    med = r[0]
    ok = med >= factor if better == HIGH else med <= factor
    margin = (med / factor - 1) if better == HIGH else (factor / med - 1) if med else 0
    nfail = mine[1]
    verdict = "PASS" if ok else "MISS"
    return verdict, "%s  %s: %.2fx %s (rounds %.2f-%.2f), margin %+.0f%%%s" % (
        verdict, text, med, who, r[1], r[2], 100 * margin,
        " (%d round(s) failed)" % nfail if nfail else "")


def udp_map_check(data, t):
    """The UDP target names socat alone (rinetd is shown beside it)."""
    only_socat = Table("map", t.title, ("socat",), t.columns, (), "", "")
    return check_line(data, only_socat, "UdpMap datagrams/s >= 1.2x socat",
                      case_name("map", "udp"), "rate", HIGH, 1.2, "peer")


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


def tables_of(run):
    """The tables with the columns this run measured."""
    out = []
    for t in TABLES:
        cols = [c for c in t.columns if c in run["columns"]]
        if t.suite in run["suites"]:
            out.append(Table(t.suite, t.title, t.peers, tuple(cols), t.streams, t.tput_label,
                             t.sess_label))
    return out


def all_checks(run):
    """(table, verdict, line) for every target this run can check."""
    data, counts = run["results"], run["counts"]
    out = []
    for t in tables_of(run):
        if SUBJECT not in t.columns:
            continue
        for c in (socks_targets(counts) if t.suite == "socks" else map_targets(counts)):
            out.append((t,) + check_line(data, t, *c))
        if t.suite == "map":
            out.append((t,) + udp_map_check(data, t))
        if t.suite == "socks":
            big = counts[-1]
            mine = data.get("hold%d" % big, {}).get(SUBJECT, [])
            ok = mine and all(isinstance(v, dict) for v in mine)
            out.append((t, "PASS" if ok else "MISS",
                        "%s  %d idle relayed connections held in every round" % (
                            "PASS" if ok else "MISS", big)))
    return out


def masked(text):
    """A note with its time stamps and process ids left out, so that the same
    failure in several rounds reads as one."""
    text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", "", text)
    return re.sub(r"\((\d+)\)", "", text)


def failure_notes(data):
    """One line per server and kind of failure (its numbers aside), with the
    first text, the cases it hit and in how many rounds."""
    seen = {}
    for case, by_server in data.items():
        for s, vals in by_server.items():
            for v in vals:
                if isinstance(v, str):
                    key = (s, re.sub(r"\d+", "#", masked(v)))
                    first, cases, times = seen.setdefault(key, [masked(v), [], 0])
                    if case not in cases:
                        cases.append(case)
                    seen[key][2] = times + 1
    return ["%s: %s (%s; %d time%s)" % (s, first, ", ".join(cases), n, "s" if n > 1 else "")
            for (s, _), (first, cases, n) in seen.items()]


def print_heading(run, title):
    """The run's title line with the machine, and how it was measured."""
    print()
    print("%s, %s, %s (%s), %d CPUs, %.1f GiB, kernel %s" % (
        title, run.get("when", time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())),
        platform.machine(), cpu_model(), os.cpu_count(), mem_gib(), platform.release()))
    print("%d interleaved rounds, %.2f s measured per case after %.2f s of warm-up; medians; "
          "%.0f s in all" % (run["rounds"], run["secs"], run["warm"], run.get("elapsed", 0)))


def print_report(run):
    data, counts = run["results"], run["counts"]
    tables = tables_of(run)
    for t in tables:
        add_cpu_totals(data, t)
    print_heading(run, "tarvex benchmark")
    for t in tables:
        print()
        print(t.title)
        print()
        for line in table_lines(data, t, counts):
            print(line)
    print()
    print("* some rounds failed; the median is over the others.  'up' is client to destination.")
    print("Ratios: the median over the rounds of tarvex against the best peer of that round "
          "(or direct), lowest and highest round in brackets.")
    checks = all_checks(run)
    for t in tables:
        mine = [(v, line) for tt, v, line in checks if tt.suite == t.suite]
        if not mine:
            continue
        print()
        print("Targets, %s (against the best of %s, or direct):" % (t.title, ", ".join(t.peers)))
        for _, line in mine:
            print("  " + line)
    if checks:
        held = sum(1 for _, v, _ in checks if v == "PASS")
        print()
        print("%d of %d targets hold; %d missed; %d without a figure." % (
            held, len(checks), sum(1 for _, v, _ in checks if v == "MISS"),
            sum(1 for _, v, _ in checks if v not in ("PASS", "MISS"))))
    extra = list(dict.fromkeys(masked(n) for n in run.get("notes", []))) + failure_notes(data)
    if extra:
        print()
        print("Notes:")
        for n in extra:
            print("  " + n)
