#!/usr/bin/env python3
"""summarize.py RESULTS.json - medians per program and the program's ratios to the references.

Reads what reference/bench.py writes (also a partial file of an interrupted run); warm-up runs are left out.
"""
import json
import statistics
import sys

# (key in a run, heading, scale, format)
METRICS = [
    ("mapped_ms", "mapped ms", 1, "{:.0f}"),
    ("ready_ms", "ready ms", 1, "{:.0f}"),
    ("pss_kb_5s", "PSS MiB @5s", 1 / 1024, "{:.1f}"),
    ("cpu_ms_5_35", "idle CPU ms/30s", 1, "{:.0f}"),
    ("cpu_sched_ms_5_35", "idle CPU ms/30s (schedstat)", 1, "{:.1f}"),
    ("nproc_5s", "processes", 1, "{:.0f}"),
]
REFERENCES = ("A", "C", "B")


def first_big_map(run):
    """When the first top-level window of at least 50 x 50 was mapped (leaves out GTK's 1 x 1 helper window)."""
    for t, desc in run.get("xmaps", []):
        w, h = (int(x) for x in desc.split()[1].split("x"))
        if w >= 50 and h >= 50:
            return t
    return None


def values(runs, key, scale):
    return sorted(r[key] * scale for r in runs if r.get(key) is not None)


def cell(vals, fmt):
    if not vals:
        return "-"
    med = fmt.format(statistics.median(vals))
    return med if len(vals) == 1 else f"{med} [{fmt.format(vals[0])}-{fmt.format(vals[-1])}]"


def ratio(num, den):
    if not num or not den or statistics.median(den) == 0:
        return "-"
    return f"{statistics.median(num) / statistics.median(den):.2f}"


def table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)


def app_window(runs):
    """Size of the program's first mapped window that carries its title (the sign-in panel when signed out)."""
    for r in runs:
        for _, desc in r.get("xmaps", []):
            parts = desc.split(None, 2)
            if len(parts) == 3 and parts[2].strip('"'):
                return parts[1]
    return None


def main(path):
    with open(path) as f:
        data = json.load(f)
    measured = {p: [r for r in runs if not r.get("warmup")] for p, runs in data["runs"].items()}
    measured = {p: runs for p, runs in measured.items() if runs}
    for runs in measured.values():
        for r in runs:
            r["mapped_ms"] = first_big_map(r)
    if not measured:
        sys.exit("summarize: no measured runs in " + path)

    rows = [["program", "n"] + [m[1] for m in METRICS]]
    for prog, runs in measured.items():
        rows.append([prog, str(len(runs))] + [cell(values(runs, k, s), fmt) for k, _, s, fmt in METRICS])
    if "APP" in measured:
        for ref in REFERENCES:
            if ref in measured:
                rows.append([f"APP/{ref}", ""] + [ratio(values(measured["APP"], k, s), values(measured[ref], k, s))
                                                  for k, _, s, _ in METRICS])
    print(table(rows))
    print()
    print("median [min-max] of measured runs; ratios are of medians.")
    print("mapped: from start until the first window (at least 50 x 50) is mapped.")
    print("ready: until a mapped window has the expected title (A, B: page loaded; C, APP: mapped).")
    print("PSS: summed over the program and all its child processes at 5 s; idle CPU: the same processes, 5-35 s.")
    if "APP" in measured:
        size = app_window(measured["APP"])
        if size:
            print(f"APP window size when first mapped: {size}.")

    problems = []
    for prog, runs in data["runs"].items():
        for r in runs:
            if r.get("ready_ms") is None:
                problems.append(f"{r['run']}: no ready window within the time limit")
            if r.get("needed_sigkill"):
                problems.append(f"{r['run']}: pids {r['needed_sigkill']} needed SIGKILL")
    if problems:
        print("\nWarnings:")
        for p in problems:
            print("  " + p)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
