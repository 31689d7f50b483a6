#!/usr/bin/env python3
"""Writes bench/RESULTS.md after a bench run.

The file starts with the latest run's table; everything from its first "## " heading on is the
hand-written record of earlier measurements and is kept as it is. A run with --only measures some
rows: the rows of the previous table it did not measure stay, in a table of their own that says
which run gave them, so one partial run never drops the other figures.

  results_file.py RESULTS_MD TABLE_FILE "Latest run ... line" "Arguments: ... line"
"""
import re
import sys

HEAD = "| figure | launcher | limit program | launcher / limit | note |"
SEP = "|---|---|---|---|---|"
KEPT = "Figures this run did not measure, kept from the earlier runs named in their note:"


def rows(lines):
    out = []
    for line in lines:
        if line.startswith("| ") and line.strip() != HEAD and not line.startswith("|---"):
            out.append(line.rstrip("\n"))
    return out


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def figure(row):
    return cells(row)[0]


def main():
    path, table_path, latest, arguments = sys.argv[1:5]
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read().splitlines()
    except FileNotFoundError:
        old = []
    cut = next((i for i, l in enumerate(old) if l.startswith("## ")), len(old))
    old_top, history = old[:cut], old[cut:]

    # Where the previous table came from, for the rows carried over.
    origin = "an earlier run"
    for line in old_top:
        m = re.match(r"Latest run of `bench/run` \((.*?), release build, commit ([^).]+)", line)
        if m:
            origin = f"run of {m.group(1)}, commit {m.group(2)}"
            break
    kept_at = next((i for i, l in enumerate(old_top) if l == KEPT), len(old_top))
    previous = [(r, False) for r in rows(old_top[:kept_at])] + [(r, True) for r in rows(old_top[kept_at:])]

    with open(table_path, encoding="utf-8") as f:
        table = f.read().rstrip("\n").splitlines()
    measured = {figure(r) for r in rows(table)}

    carried = []
    for row, already in previous:
        if figure(row) in measured:
            continue
        if not already:
            c = cells(row)
            c[-1] = f"{c[-1]}; from the {origin}" if c[-1] else f"from the {origin}"
            row = "| " + " | ".join(c) + " |"
        carried.append(row)

    out = ["# Benchmark results", "", latest, arguments, ""] + table
    if carried:
        out += ["", KEPT, "", HEAD, SEP] + carried
    if history:
        out += [""] + history
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
