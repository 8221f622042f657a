"""The picture of a run: for every case, tarvex's advantage over the best
peer and over direct, as horizontal bars on a logarithmic scale, with the
rounds' spread as whiskers and the target as a mark. An advantage is the
ratio turned so that right of 1 is always better for tarvex (for CPU,
latency and memory it is the peer's figure over tarvex's)."""

import matplotlib

matplotlib.use("Agg")
matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: smaller, and searchable
import matplotlib.pyplot as plt  # noqa: E402

from report import (HIGH, SPLICE, SUBJECT, add_cpu_totals, map_targets, masked,  # noqa: E402
                    ratios, rows, socks_targets, tables_of)

SHOWN_KEYS = {"mbps", "cpu_per_gib", "s_per_gib", "rate", "p99", "kb"}
PEER_COLOUR, DIRECT_COLOUR, SPLICE_COLOUR = "#1f77b4", "#a0a0a0", "#2ca02c"


def target_marks(run, t):
    """(case, key, "peer" or "direct") -> the factor of its target, as an advantage."""
    found = socks_targets(run["counts"]) if t.suite == "socks" else map_targets(run["counts"])
    out = {}
    for _, case, key, better, factor, against in found:
        side = "direct" if against == "direct" else "peer"
        out[(case, key, side)] = factor if better == HIGH else 1 / factor
    return out


def advantage(r, better):
    med, lo, hi = r
    if better == HIGH:
        return med, lo, hi
    return 1 / med, 1 / hi, 1 / lo


def bars(run, t):
    """(label, peer advantage or None, direct advantage or None, peer target,
    direct target, advantage over the splice relay or None) per shown row."""
    data, counts = run["results"], run["counts"]
    marks = target_marks(run, t)
    out, parent = [], ""
    for label, case, key, better, _ in rows(t, counts):
        if key not in SHOWN_KEYS:
            continue
        name = label.strip()
        if label.startswith("  "):  # a line under the one before: name it after that one
            name = "%s, %s" % (parent, name)
        else:
            parent = name
        r_peer = ratios(data, t, case, key, better, "peer")
        r_direct = ratios(data, t, case, key, better, "direct") if key in ("mbps", "rate") else None
        r_splice = (ratios(data, t, case, key, better, SPLICE)
                    if key == "mbps" and SPLICE in t.columns else None)
        if not r_peer and not r_direct and any(o[1] or o[2] for o in out):
            continue  # nothing to draw for this line (but keep one to say why)
        out.append((name, r_peer and advantage(r_peer, better),
                    r_direct and advantage(r_direct, better), marks.get((case, key, "peer")),
                    marks.get((case, key, "direct")), r_splice and advantage(r_splice, better)))
    return out


def why_missing(run, t):
    for case, by_server in run["results"].items():
        if case.startswith(t.suite) or t.suite == "map" and case.startswith("map-"):
            for v in by_server.get(SUBJECT, []):
                if isinstance(v, str):
                    return masked(v).replace("server not running (", "")[:80]
    return "not measured"


def draw(ax, run, t, items):
    ys = list(range(len(items)))[::-1]
    for y, (label, peer, direct, peer_mark, direct_mark, splice) in zip(ys, items):
        shown = [(peer, PEER_COLOUR, peer_mark), (direct, DIRECT_COLOUR, direct_mark)]
        if splice:
            shown.append((splice, SPLICE_COLOUR, None))
        h = 0.76 / len(shown)
        for i, (val, colour, mark) in enumerate(shown):
            off = 0.38 - h / 2 - i * h
            if val is None:
                continue
            med, lo, hi = val
            ax.barh(y + off, med - 1, height=h, color=colour, left=1)
            ax.errorbar(med, y + off, xerr=[[med - lo], [hi - med]], fmt="none", ecolor="black",
                        elinewidth=0.8, capsize=2)
            if mark:
                ax.plot([mark], [y + off], marker="|", color="red", markersize=9, mew=2)
    if not any(i[1] or i[2] for i in items):
        ax.text(0.5, 0.5, "tarvex has no figures here: %s" % why_missing(run, t),
                transform=ax.transAxes, ha="center", va="center", fontsize=8, wrap=True)
    ax.set_yticks(ys)
    ax.set_yticklabels([i[0] for i in items], fontsize=7)
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_title(t.title, fontsize=9)
    ax.grid(axis="x", which="both", linewidth=0.3)
    ax.tick_params(axis="x", labelsize=7)


def plot(run, path):
    tables = [t for t in tables_of(run) if SUBJECT in t.columns]
    for t in tables:
        add_cpu_totals(run["results"], t)
    groups = [(t, bars(run, t)) for t in tables]
    groups = [(t, b) for t, b in groups if b]
    if not groups:
        raise SystemExit("nothing to plot: tarvex has no figures in this run")
    heights = [max(2.0, 0.22 * len(b)) for _, b in groups]
    fig, axes = plt.subplots(len(groups), 1, figsize=(11, sum(heights) + 1.4),
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    for ax, (t, b) in zip(axes[:, 0], groups):
        draw(ax, run, t, b)
    handles = [plt.Rectangle((0, 0), 1, 1, color=PEER_COLOUR),
               plt.Rectangle((0, 0), 1, 1, color=DIRECT_COLOUR),
               plt.Rectangle((0, 0), 1, 1, color=SPLICE_COLOUR),
               plt.Line2D([], [], color="red", marker="|", linestyle="none", markersize=9,
                          mew=2)]
    fig.legend(handles, ["against the best peer of each round", "against direct",
                         "against the trivial splice relay", "target"],
               loc="lower center", ncol=4, fontsize=8)
    fig.suptitle("tarvex benchmark, %s, %d rounds: tarvex's advantage, right of 1 = tarvex "
                 "better\n(whiskers: lowest and highest round)" % (run.get("when", ""),
                                                                    run["rounds"]), fontsize=10)
    fig.tight_layout(rect=(0, 0.03, 1, 0.96))
    fig.savefig(path, format="png" if path.endswith(".png") else "svg")
    plt.close(fig)


def plot_farm(run, path):
    """The farm suite: sessions/s and throughput per count of instances
    behind haproxy, the rounds' spread as whiskers, one instance alone as a
    dashed line of the same colour."""
    from farm import ALONE, FARM_CONCURRENCY, FARM_SIZES, FARM_STREAMS, column
    data = run["results"]

    def series(case, key):
        pts = []
        for k in FARM_SIZES:
            nums = [v[key] for v in data.get(case, {}).get(column(k), []) if isinstance(v, dict)]
            if nums:
                pts.append((k, sorted(nums)[len(nums) // 2], min(nums), max(nums)))
        alone = [v[key] for v in data.get(case, {}).get(ALONE, []) if isinstance(v, dict)]
        return pts, (sorted(alone)[len(alone) // 2] if alone else None)

    panels = [("short sessions/s", "rate", [("%d in flight" % c, "sess%d" % c)
                                           for c in FARM_CONCURRENCY]),
              ("CONNECT MB/s", "mbps", [("%s, %d streams" % (d, n), "%s%d" % (d, n))
                                        for d in ("up", "down") for n in FARM_STREAMS])]
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    for ax, (title, key, lines) in zip(axes, panels):
        for i, (label, case) in enumerate(lines):
            colour = "C%d" % i
            pts, alone = series(case, key)
            if pts:
                ks, med, lo, hi = zip(*pts)
                ax.errorbar(ks, med, yerr=[[m - a for m, a in zip(med, lo)],
                                           [b - m for m, b in zip(med, hi)]],
                            marker="o", color=colour, capsize=3, label=label)
            if alone:
                ax.axhline(alone, color=colour, linestyle="--", linewidth=0.8)
        ax.set_xscale("log", base=2)
        ax.set_xticks(FARM_SIZES)
        ax.set_xticklabels([str(k) for k in FARM_SIZES])
        ax.set_xlabel("tarvex instances behind haproxy (dashed: one instance alone)", fontsize=8)
        ax.set_title(title, fontsize=9)
        ax.set_ylim(bottom=0)
        ax.grid(linewidth=0.3)
        ax.tick_params(labelsize=7)
        ax.legend(fontsize=7)
    fig.suptitle("tarvex farm benchmark, %s, %d rounds, medians (whiskers: lowest and highest "
                 "round)" % (run.get("when", ""), run["rounds"]), fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.94))
    fig.savefig(path, format="png" if path.endswith(".png") else "svg")
    plt.close(fig)
