#!/usr/bin/env python3
"""Flame graphs of our own: folds the call stacks that `perf script` prints
into one line per distinct stack ("a;b;c COUNT") and draws the folded
stacks as an SVG, the root at the bottom and every frame as wide as its
share of the samples. Kernel frames are drawn in orange, the program's own
in blue, so that the split between the two reads at a glance.

    perf script -i perf.data | bench/flame.py --title "tarvex, 1 stream up" > out.svg
    bench/flame.py --folded stacks.txt --svg out.svg
"""

import argparse
import collections
import html
import re
import sys
import zlib

# A stack line of perf script: address, symbol (+offset), (object).
FRAME = re.compile(r"^\s*[0-9a-f]+\s+(.+?)(?:\+0x[0-9a-f]+)?\s+\((.*)\)\s*$")


def fold(lines, by_comm=True):
    """Counts of stacks, root first, from perf script's output."""
    counts = collections.Counter()
    comm, stack = None, []

    def flush():
        if comm is not None and stack:
            frames = list(reversed(stack))
            counts[";".join(([comm] if by_comm else []) + frames)] += 1

    for line in lines:
        line = line.rstrip("\n")
        if not line.strip():
            flush()
            comm, stack = None, []
            continue
        if not line[0].isspace():
            flush()
            # "comm pid/tid [cpu] time: period event:" -- the name may hold spaces.
            comm = re.sub(r"\s+\d+(/\d+)?\s.*$", "", line).strip() or "?"
            # Threads of one program are one flame: names that differ only
            # by a number are the same kind of thread.
            comm = re.sub(r"\d+$", "", comm) or comm
            stack = []
            continue
        m = FRAME.match(line)
        if not m:
            continue
        sym, dso = m.group(1), m.group(2)
        if sym == "[unknown]":
            sym = "[%s]" % dso.rsplit("/", 1)[-1]
        kernel = dso.startswith("[kernel") or dso.endswith(".ko") or "vmlinux" in dso
        stack.append(sym + ("_[k]" if kernel else ""))
    flush()
    return counts


def read_folded(f):
    counts = collections.Counter()
    for line in f:
        stack, _, n = line.rstrip("\n").rpartition(" ")
        if stack and n.isdigit():
            counts[stack] += int(n)
    return counts


def tree_of(counts):
    root = {"n": 0, "kids": {}}
    for stack, n in counts.items():
        root["n"] += n
        node = root
        for frame in stack.split(";"):
            node = node["kids"].setdefault(frame, {"n": 0, "kids": {}})
            node["n"] += n
    return root


def color(name):
    h = zlib.crc32(name.encode()) & 0xFFFF
    if name.endswith("_[k]"):
        return "rgb(%d,%d,%d)" % (220 + h % 35, 90 + h % 110, 30 + h % 40)
    return "rgb(%d,%d,%d)" % (60 + h % 50, 120 + h % 80, 200 + h % 55)


def svg(counts, title, width=1200, row=16):
    root = tree_of(counts)
    total = max(root["n"], 1)
    rects = []
    depth_max = [0]

    def walk(node, name, x, depth):
        w = width * node["n"] / total
        if w < 1.0:
            return
        depth_max[0] = max(depth_max[0], depth)
        if name is not None:
            rects.append((x, depth, w, name, node["n"]))
        cx = x
        for kid_name, kid in sorted(node["kids"].items()):
            walk(kid, kid_name, cx, depth + 1)
            cx += width * kid["n"] / total

    walk(root, None, 0.0, -1)
    height = (depth_max[0] + 1) * row + 40
    out = ['<?xml version="1.0" standalone="no"?>',
           '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="monospace" font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="#fdfdf8"/>',
           '<text x="%d" y="18" text-anchor="middle" font-size="14">%s (%d samples)</text>' % (
               width // 2, html.escape(title), total)]
    for x, depth, w, name, n in rects:
        y = height - (depth + 1) * row - 4
        label = name[:-4] if name.endswith("_[k]") else name
        tip = "%s: %d samples, %.2f%%" % (label, n, 100.0 * n / total)
        out.append('<g><title>%s</title><rect x="%.1f" y="%d" width="%.1f" height="%d" '
                   'fill="%s" rx="1"/>' % (html.escape(tip), x, y, w, row - 1, color(name)))
        chars = int(w / 6.6)
        if chars >= 3:
            text = label if len(label) <= chars else label[:chars - 2] + ".."
            out.append('<text x="%.1f" y="%d">%s</text>' % (x + 2, y + row - 4,
                                                           html.escape(text)))
        out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--folded", help="read folded stacks from this file instead of perf script")
    ap.add_argument("--write-folded", help="also write the folded stacks here")
    ap.add_argument("--svg", help="write the SVG here (default: standard output)")
    ap.add_argument("--title", default="flame graph")
    a = ap.parse_args()
    if a.folded:
        with open(a.folded) as f:
            counts = read_folded(f)
    else:
        counts = fold(sys.stdin)
    if a.write_folded:
        with open(a.write_folded, "w") as f:
            for stack, n in sorted(counts.items()):
                f.write("%s %d\n" % (stack, n))
    text = svg(counts, a.title)
    if a.svg:
        with open(a.svg, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
