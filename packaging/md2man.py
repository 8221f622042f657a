#!/usr/bin/env python3
"""Turns a Markdown reference page into a manual page (man(7) with tbl(1)
tables), so that the page and the Markdown text never say different things.

It knows the Markdown that tarvex's documents use: headings, paragraphs, "-"
lists, pipe tables, fenced code blocks, `code`, **bold**, *italic* and
[links](#anchor). The first level-1 heading is the document's title and is
dropped; the text before the first level-2 heading becomes DESCRIPTION.

    md2man.py IN.md OUT.N --name NAME --section N --version V
              --summary TEXT [--see-also "tarvex(8)" ...]
"""

import argparse
import datetime
import os
import re
import sys
import textwrap


def escape(text):
    """Plain text in roff: backslashes and a leading control character."""
    return text.replace("\\", "\\e")


def inline(text):
    """Inline Markdown to roff fonts; everything else is escaped."""
    out = []
    pos = 0
    for m in re.finditer(r"`([^`]+)`|\*\*(.+?)\*\*|\*([^*\s][^*]*)\*|\[([^\]]+)\]\([^)]*\)", text):
        out.append(escape(text[pos:m.start()]))
        code, bold, italic, link = m.groups()
        if code is not None:
            # Hyphens in code are minus signs, so that options copy and paste.
            out.append("\\fB" + escape(code).replace("-", "\\-") + "\\fR")
        elif bold is not None:
            out.append("\\fB" + inline(bold) + "\\fR")
        elif italic is not None:
            out.append("\\fI" + inline(italic) + "\\fR")
        else:
            out.append(inline(link))
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def text_lines(text):
    """Roff lines for running text, wrapped short: a line may not begin with
    . or '."""
    lines = textwrap.wrap(inline(text), 78, break_long_words=False, break_on_hyphens=False)
    return "\n".join("\\&" + line if line[:1] in (".", "'") else line for line in lines)


def split_row(line):
    """The cells of a pipe-table row; "\\|" is a pipe inside a cell."""
    body = line.strip()
    body = body[1:] if body.startswith("|") else body
    body = body[:-1] if body.endswith("|") and not body.endswith("\\|") else body
    cells = re.split(r"(?<!\\)\|", body)
    return [c.strip().replace("\\|", "|") for c in cells]


def table(rows, where):
    """A pipe table: a header row, a separator row, then the body. Anything
    else (a paragraph that split a table, say) stops the conversion, since tbl
    would take a body row for the separator and drop it unseen."""
    if len(rows) < 2 or not all(re.fullmatch(r":?-+:?", c) for c in rows[1]):
        raise SystemExit("%s: a table must begin with a header and a separator row" % where)
    header, body = rows[0], rows[2:]
    n = len(header)
    # The column with the longest text takes the width that is left.
    longest = [max(len(r[i]) if i < len(r) else 0 for r in [header] + body) for i in range(n)]
    wide = max(range(n), key=lambda i: (longest[i], i))
    # Narrow cells are set ragged, as justified text would stretch them.
    formats = ["lx" if i == wide else "l" for i in range(n)]
    out = [".ad l", ".TS", "allbox tab(\t);", " ".join(["lb"] * n), " ".join(formats) + "."]
    for row in [header] + body:
        row = (row + [""] * n)[:n]
        out.append("\t".join("T{\n" + text_lines(c) + "\nT}" for c in row))
    out += [".TE", ".ad b"]
    return out


def convert(md, name, section, version, summary, see_also, date, source="input"):
    lines = md.splitlines()
    out = [
        "'\\\" t",
        '.TH %s %s %s "tarvex %s" "tarvex manual"' % (name.upper(), section, date, version),
        ".SH NAME",
        "%s \\- %s" % (name, escape(summary)),
        ".SH DESCRIPTION",
    ]
    i = 0
    para = []

    def flush():
        if para:
            if not out[-1].startswith((".SH", ".SS")):
                out.append(".PP")
            out.append(text_lines(" ".join(para)))
            para.clear()

    seen_title = False
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if not stripped:
            flush()
            i += 1
        elif line.startswith("```"):
            flush()
            i += 1
            out += ([] if out[-1].startswith((".SH", ".SS")) else [".PP"]) + [".RS 4", ".EX"]
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(("\\&" if lines[i][:1] in (".", "'") else "") + escape(lines[i]))
                i += 1
            out += [".EE", ".RE"]
            i += 1
        elif m := re.match(r"(#+)\s+(.*)", line):
            flush()
            level, title = len(m.group(1)), m.group(2)
            if level == 1 and not seen_title:
                seen_title = True
            elif level <= 2:
                out.append(".SH " + inline(title).upper())
            else:
                out.append(".SS " + inline(title))
            i += 1
        elif stripped.startswith("|"):
            flush()
            rows = []
            where = "%s:%d" % (source, i + 1)
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(split_row(lines[i]))
                i += 1
            out += table(rows, where)
        elif re.match(r"- ", line):
            flush()
            item = [line[2:].strip()]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.append(".IP \\(bu 2")
            out.append(text_lines(" ".join(item)))
        else:
            para.append(stripped)
            i += 1
    flush()
    if see_also:
        out.append(".SH SEE ALSO")
        refs = []
        for ref in see_also:
            m = re.match(r"(.+)\((\d)\)$", ref)
            refs.append("\\fB%s\\fR(%s)" % (escape(m.group(1)), m.group(2)) if m else escape(ref))
        out.append(",\n".join(refs))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--name", required=True)
    ap.add_argument("--section", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--summary", required=True)
    ap.add_argument("--see-also", nargs="*", default=[])
    args = ap.parse_args()
    with open(args.input, encoding="utf-8") as f:
        md = f.read()
    # Reproducible: the date comes from SOURCE_DATE_EPOCH when a packager sets it.
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", os.path.getmtime(args.input)))
    date = datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc).strftime("%Y-%m-%d")
    page = convert(md, args.name, args.section, args.version, args.summary, args.see_also, date,
                   args.input)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
