#!/usr/bin/env python3
"""summarize.py RESULTS.json - medians per program and the program's ratios to the references.

Reads what reference/bench.py writes (also a partial file of an interrupted run); warm-up runs are left out.
"""
import json
import os
import statistics
import sys

# (key in a run, heading, scale, format)
METRICS = [
    ("mapped_ms", "mapped ms", 1, "{:.0f}"),
    ("ready_ms", "ready ms", 1, "{:.0f}"),
    ("painted_ms", "painted ms", 1, "{:.0f}"),
    ("pss_kb_5s", "PSS MiB @5s", 1 / 1024, "{:.1f}"),
    ("group_unique_kb_5s", "unique MiB @5s", 1 / 1024, "{:.1f}"),
    ("cpu_ms_5_35", "idle CPU ms/30s", 1, "{:.0f}"),
    ("cpu_sched_ms_5_35", "idle CPU ms/30s (schedstat)", 1, "{:.1f}"),
    ("wakeups_5_35", "idle wake-ups/30s", 1, "{:.0f}"),
    ("nproc_5s", "processes", 1, "{:.0f}"),
]
REFERENCES = ("A", "C", "B")
PROGRAMS = ("APP", "APP_IN")
TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")
ROLES = ("own process", "web", "network", "other")


def role(proc, root_pid):
    """What a process is to its program: the process started, its web content, its network, or anything else."""
    cmd = proc.get("cmd", "")
    if proc["pid"] == root_pid:
        return "own process"
    if proc["comm"].startswith("WebKitWebProces") or "--type=renderer" in cmd:
        return "web"
    if proc["comm"].startswith("WebKitNetworkPr") or ("--type=utility" in cmd and "network" in cmd.lower()):
        return "network"
    return "other"


def root_of(run):
    if run.get("root_pid") is not None:
        return run["root_pid"]
    pids = {p["pid"] for p in run.get("procs_5s", [])}
    for p in run.get("procs_5s", []):
        if p["ppid"] not in pids:
            return p["pid"]
    return None


def by_role(run):
    """Per role: [processes at 5 s, PSS kB at 5 s, CPU ms from 5 s to 35 s, wake-ups from 5 s to 35 s
    (per 30 s), anonymous PSS kB at 5 s].

    CPU from utime + stime, which keep the time of threads that ended (schedstat does not)."""
    root = root_of(run)
    out = {r: [0, 0, 0.0, 0.0, 0] for r in ROLES}
    at5 = {p["pid"]: p for p in run.get("procs_5s", [])}
    scale = 30000 / run["cpu_window_ms"] if run.get("cpu_window_ms") else 1
    for p in run.get("procs_5s", []):
        out[role(p, root)][0] += 1
        out[role(p, root)][1] += p.get("pss_kb", 0)
        out[role(p, root)][4] += p.get("pss_anon_kb", 0)
    for p in run.get("procs_35s", []):
        before = at5.get(p["pid"], {})
        out[role(p, root)][2] += (p["ticks"] - before.get("ticks", 0)) * TICK_MS
        if "wakeups" in p:
            out[role(p, root)][3] += max(0, p["wakeups"] - before.get("wakeups", 0)) * scale
    return out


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


def role_table(measured):
    rows = [["program"] + [f"{r}: CPU ms / wake-ups / PSS MiB (n)" for r in ROLES]]
    for prog, runs in measured.items():
        per_run = [by_role(r) for r in runs]
        cells = []
        for r in ROLES:
            n = statistics.median([x[r][0] for x in per_run])
            if n == 0:
                cells.append("-")
                continue
            cpu = statistics.median([x[r][2] for x in per_run])
            woke = statistics.median([x[r][3] for x in per_run])
            pss = statistics.median([x[r][1] for x in per_run]) / 1024
            cells.append(f"{cpu:.0f} / {woke:.0f} / {pss:.1f} ({n:g})")
        rows.append([prog] + cells)
    return table(rows)


def own_anonymous(measured):
    """The program's own process: anonymous PSS at 5 s, medians of runs (MiB)."""
    return {prog: statistics.median([by_role(r)["own process"][4] for r in runs]) / 1024
            for prog, runs in measured.items() if prog in PROGRAMS}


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
    for prog in PROGRAMS:
        if prog not in measured:
            continue
        for ref in REFERENCES:
            if ref in measured:
                rows.append([f"{prog}/{ref}", ""] + [ratio(values(measured[prog], k, s), values(measured[ref], k, s))
                                                    for k, _, s, _ in METRICS])
    print(table(rows))
    print()
    print("idle CPU (5-35 s, utime + stime), wake-ups (5-35 s, per 30 s) and PSS at 5 s by process, medians of runs;")
    print("n: processes at 5 s")
    print(role_table(measured))
    for prog, mib in own_anonymous(measured).items():
        print(f"{prog} own process: anonymous memory (PSS) at 5 s {mib:.1f} MiB")
    if "APP_IN" in measured and "B" in measured:
        painted = values(measured["APP_IN"], "painted_ms", 1)
        print()
        print(f"APP_IN bubble painted / B page loaded (ready): {ratio(painted, values(measured['B'], 'ready_ms', 1))}; "
              f"/ B painted: {ratio(painted, values(measured['B'], 'painted_ms', 1))}")
    print()
    print("median [min-max] of measured runs; ratios are of medians.")
    print("mapped: from start until the first window (at least 50 x 50) is mapped.")
    print("ready: until a mapped window has the expected title (A, B: page loaded; C, APP, APP_IN: mapped).")
    print("painted: until the teal of the bubble (A, B: of the page's dot) shows at the window's centre, read from X.")
    print("APP: signed out (the sign-in panel); APP_IN: signed in against the simulator (the bubble, channel open).")
    print("PSS: summed over the program and all its child processes at 5 s; idle CPU: the same processes, 5-35 s.")
    print("wake-ups: voluntary context switches of those processes' threads (/proc/PID/task/*/status), 5-35 s,")
    print("per 30 s: each is one sleep of a thread that ended (a timer, a poll, a message). When the two disagree,")
    print("trust the wake-ups: they are exact counts, steady within a few percent from run to run, while idle CPU")
    print("is sampled in whole clock ticks (a thread awake for 50 us is charged 10 ms or nothing) and swings 2-3x")
    print("with the other load of the machine; CPU ms still say how heavy each wake-up is.")
    print("unique: the physical pages mapped by any of those processes, each counted once (as PSS would be if no")
    print("other process shared them); unlike PSS it does not fall when other programs load the same libraries.")
    for prog in PROGRAMS:
        if prog in measured:
            size = app_window(measured[prog])
            if size:
                print(f"{prog} window size when first mapped: {size}.")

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
