#!/usr/bin/python3
"""bench.py - start-up / memory / idle-CPU of a desktop program next to reference widgets, in one run.

Usage: bench.py PROGRAM RUNS [--warmup N] [--out FILE]
  PROGRAM: A (GTK3+WebKitGTK C program), B (Debian chromium --app), C (bare GTK3 window),
           or any key of PROGRAMS below.
Needs: DISPLAY (Xvfb) and DBUS_SESSION_BUS_ADDRESS (private session bus) in the environment.

Per run:
  t0  = CLOCK_MONOTONIC just before fork/exec of the program (Popen, own session).
  ready (external, all programs) = xwatch: first moment a mapped top-level X window has a
        title containing 'ready' (title is set from document.title after the load event;
        for C it is set in the map-event handler). Event driven, no polling.
  xdotool = `xdotool search --sync --name ready` started right after the program; time of exit.
  A/C also print their own MAPPED / LOADED / READY timestamps (same clock).
  mem at t0+5 s: sum of Pss (and Rss) from /proc/PID/smaps_rollup over all processes of the program.
  cpu: sum of utime+stime (/proc/PID/stat) over all processes at t0+5 s and t0+35 s.
  wake-ups: voluntary context switches (/proc/PID/task/*/status) over the same processes and
        window, scaled to 30 s.
  Process set = descendants of the program's pid + anything orphaned and re-parented to this
  harness (it is a child sub-reaper) + any process carrying this run's PERFBASE_RUN marker in
  its environment; the helper processes (xwatch, xdotool) are excluded.
  painted (with --paint NAME=RRGGBB) = xwatch: first moment the pixel at the centre of a mapped
        top-level of at least 50 x 50 has that colour, read from the X server after each damage.
Options for added programs: --env NAME=KEY=VALUE (environment of its runs, repeatable);
  --before NAME=COMMAND (run before each of its runs, outside the timed part; a failure stops the bench);
  --paint NAME=RRGGBB (the colour whose appearance at the window's centre counts as painted).
"""
import ctypes, json, os, signal, subprocess, sys, tempfile, threading, time, shutil

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = 'file://' + os.path.join(HERE, 'page.html')
BIN = os.environ.get('BENCH_BIN', os.path.join(tempfile.gettempdir(), 'bench-bin'))  # where build.sh puts the reference programs
CLK_TCK = os.sysconf('SC_CLK_TCK')
MS_PER_TICK = 1000.0 / CLK_TCK

libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36
libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def chromium_cmd(udd):
    return ['chromium', '--app=' + PAGE, '--window-size=74,74', '--user-data-dir=' + udd,
            '--no-first-run', '--disable-background-networking', '--disable-component-update',
            '--disable-sync', '--no-sandbox', '--disable-gpu', '--disable-quic']


PROGRAMS = {
    'A': lambda udd: [os.path.join(BIN, 'widget_webkit'), PAGE],
    'A_sandbox': lambda udd: [os.path.join(BIN, 'widget_webkit_sandbox'), PAGE],
    'A_nocomp': lambda udd: [os.path.join(BIN, 'widget_webkit'), PAGE],
    'B': chromium_cmd,
    'B_reuse': chromium_cmd,
    'C': lambda udd: [os.path.join(BIN, 'widget_bare')],
}
EXTRA_ENV = {'A_nocomp': {'WEBKIT_DISABLE_COMPOSITING_MODE': '1'}}
READY_TITLE = {}  # per program: the window-title text that means 'shown' (default 'ready')
BEFORE = {}       # per program: command run before each run, outside the timed part
PAINT = {}        # per program: RRGGBB whose appearance at the centre of its window counts as painted
NEEDS_UDD = {'B'}                 # fresh `mktemp -d` profile for every run
REUSE_UDD = {'B_reuse': os.path.join(tempfile.gettempdir(), 'bench-udd-reuse')}   # one profile kept across runs


def mono_ms():
    return time.monotonic_ns() / 1e6


# ---------------------------------------------------------------- /proc helpers
def read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def proc_stat(pid):
    s = read(f'/proc/{pid}/stat')
    if s is None:
        return None
    s = s.decode()
    rp = s.rindex(')')
    comm = s[s.index('(') + 1:rp]
    f = s[rp + 2:].split()
    # f[0]=state (field 3), f[1]=ppid (4) ... utime=14 -> f[11], stime=15 -> f[12],
    # cutime=16 -> f[13], cstime=17 -> f[14], starttime=22 -> f[19]
    return {'pid': pid, 'comm': comm, 'state': f[0], 'ppid': int(f[1]),
            'utime': int(f[11]), 'stime': int(f[12]), 'cutime': int(f[13]), 'cstime': int(f[14]),
            'starttime': int(f[19])}


def all_pids():
    return [int(d) for d in os.listdir('/proc') if d.isdigit()]


def has_marker(pid, marker):
    e = read(f'/proc/{pid}/environ')
    return e is not None and marker.encode() in e


def collect(main_pid, exclude, marker):
    """Return {pid: stat} for the program's processes."""
    stats = {}
    for p in all_pids():
        st = proc_stat(p)
        if st:
            stats[p] = st
    children = {}
    for p, st in stats.items():
        children.setdefault(st['ppid'], []).append(p)
    me = os.getpid()
    roots = [main_pid] + [c for c in children.get(me, []) if c not in exclude and c != main_pid]
    found = set()
    stack = list(roots)
    while stack:
        p = stack.pop()
        if p in found or p not in stats:
            continue
        found.add(p)
        stack.extend(children.get(p, []))
    extra = set()
    for p in stats:
        if p not in found and p not in exclude and has_marker(p, marker):
            extra.add(p)
    found |= extra
    return {p: stats[p] for p in found if stats[p]['state'] != 'Z'}, sorted(extra)


def rollup(pid):
    s = read(f'/proc/{pid}/smaps_rollup')
    out = {}
    if s is None:
        return out
    for line in s.decode().splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[-1] == 'kB':
            out[parts[0].rstrip(':')] = int(parts[1])
    return out


def per_thread(pid, name, count):
    """The sum of `count` over the process's living threads' /proc file `name`."""
    try:
        tids = os.listdir(f'/proc/{pid}/task')
    except FileNotFoundError:
        return 0
    return sum(count(s) for s in (read(f'/proc/{pid}/task/{t}/{name}') for t in tids) if s)


def sched_ns(pid):
    return per_thread(pid, 'schedstat', lambda s: int(s.split()[0]))


def wakeups(pid):
    """Voluntary context switches of the process's living threads: each is one sleep that ended
    in a wake-up (a timer, a poll, a message). Exact counts, where CPU ticks are sampled."""
    def voluntary(s):
        for line in s.decode(errors='replace').splitlines():
            if line.startswith('voluntary_ctxt_switches:'):
                return int(line.split()[1])
        return 0
    return per_thread(pid, 'status', voluntary)


def cmdline(pid):
    c = read(f'/proc/{pid}/cmdline')
    if not c:
        return ''
    return ' '.join(x.decode(errors='replace') for x in c.split(b'\0') if x)[:160]


def snapshot(main_pid, exclude, marker, with_mem):
    procs, extra = collect(main_pid, exclude, marker)
    rows = []
    for p, st in sorted(procs.items()):
        r = {'pid': p, 'ppid': st['ppid'], 'comm': st['comm'], 'cmd': cmdline(p),
             'ticks': st['utime'] + st['stime'], 'cticks': st['cutime'] + st['cstime'],
             'sched_ns': sched_ns(p), 'wakeups': wakeups(p),
             'threads': len(os.listdir(f'/proc/{p}/task')) if os.path.exists(f'/proc/{p}/task') else 0}
        if with_mem:
            ru = rollup(p)
            r.update({'pss_kb': ru.get('Pss', 0), 'rss_kb': ru.get('Rss', 0),
                      'pss_anon_kb': ru.get('Pss_Anon', 0), 'pss_file_kb': ru.get('Pss_File', 0),
                      'pss_shmem_kb': ru.get('Pss_Shmem', 0),
                      'uss_kb': ru.get('Private_Clean', 0) + ru.get('Private_Dirty', 0)})
        rows.append(r)
    return rows, extra


PFN_MASK = (1 << 55) - 1


def present_pfns(pid, into):
    """Add the PFNs of all resident pages of pid to the set `into` (root only)."""
    from array import array
    maps = read(f'/proc/{pid}/maps')
    if maps is None:
        return
    try:
        fd = os.open(f'/proc/{pid}/pagemap', os.O_RDONLY)
    except OSError:
        return
    try:
        for line in maps.decode().splitlines():
            f = line.split()
            if f[1].startswith('---'):
                continue
            a, b = (int(x, 16) for x in f[0].split('-'))
            if a >= 0xffffffffff600000:
                continue
            n = (b - a) // 4096
            off = (a // 4096) * 8
            pos = 0
            while pos < n:                      # chunks of 64k pages (256 MiB of VA)
                k = min(n - pos, 65536)
                try:
                    buf = os.pread(fd, k * 8, off + pos * 8)
                except OSError:
                    break
                arr = array('Q')
                arr.frombytes(buf[:len(buf) // 8 * 8])
                into.update(e & PFN_MASK for e in arr if e >> 63)
                pos += k
    finally:
        os.close(fd)


def group_unique_kb(pids):
    pfns = set()
    for p in pids:
        present_pfns(p, pfns)
    pfns.discard(0)
    return len(pfns) * 4


def sys_busy_ticks():
    f = open('/proc/stat').readline().split()[1:]
    v = [int(x) for x in f]
    # user nice system idle iowait irq softirq steal guest guest_nice
    return v[0] + v[1] + v[2] + v[5] + v[6] + v[7]


def all_ticks():
    out = {}
    for p in all_pids():
        st = proc_stat(p)
        if st:
            out[p] = (st['starttime'], st['utime'] + st['stime'], st['comm'])
    return out


def others_busy(before, after, mine):
    """CPU ms used between two all_ticks() snapshots by processes not in `mine`."""
    rows = []
    for p, (start, t, comm) in after.items():
        if p in mine:
            continue
        # same pid and same start time => same process (kworker comms change, pids get reused)
        t0 = before[p][1] if p in before and before[p][0] == start else 0
        d = t - t0
        if d > 0:
            rows.append((d * MS_PER_TICK, p, comm))
    rows.sort(reverse=True)
    return round(sum(r[0] for r in rows)), [(round(a), b, c) for a, b, c in rows[:5]]


def xvfb_ticks():
    # XVFB_PID: the pid of the X server of $DISPLAY, when the caller knows it
    if not os.environ.get('XVFB_PID'):
        return None
    st = proc_stat(int(os.environ['XVFB_PID']))
    return st['utime'] + st['stime'] if st else None


# ---------------------------------------------------------------- process control
def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def terminate(pids, grace=3.0):
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    end = time.time() + grace
    while time.time() < end:
        reap()
        alive = [p for p in pids if proc_stat(p) and proc_stat(p)['state'] != 'Z']
        if not alive:
            return []
        time.sleep(0.05)
    alive = [p for p in pids if proc_stat(p) and proc_stat(p)['state'] != 'Z']
    for p in alive:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(0.2)
    reap()
    return alive


class LineReader(threading.Thread):
    """Collects (arrival_ms, line) from a pipe."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.lines, self.ev = stream, [], threading.Event()

    def run(self):
        for raw in iter(self.stream.readline, b''):
            line = raw.decode(errors='replace').rstrip('\n')
            self.lines.append((mono_ms(), line))
            self.ev.set()

    def find(self, prefix):
        for t, l in self.lines:
            if l.startswith(prefix):
                return t, l
        return None


def sleep_until(t_ms):
    d = (t_ms - mono_ms()) / 1000.0
    if d > 0:
        time.sleep(d)


def one_run(prog, run_id, t_mem=5.0, t_cpu_end=35.0, logdir=None):
    marker = f'PERFBASE_RUN={run_id}'
    env = dict(os.environ)
    env['PERFBASE_RUN'] = run_id
    env.update(EXTRA_ENV.get(prog, {}))
    if prog in BEFORE:
        subprocess.run(BEFORE[prog], env=env, check=True)
    udd = tempfile.mkdtemp(prefix='perfbase-udd-') if prog in NEEDS_UDD else None
    cmd = PROGRAMS[prog](udd or REUSE_UDD.get(prog))

    # helper 1: event-driven X watcher (started and armed before the program)
    xw_cmd = [os.path.join(BIN, 'xwatch'), READY_TITLE.get(prog, 'ready'), '60']
    if prog in PAINT:
        xw_cmd.append(PAINT[prog])
    xw = subprocess.Popen(xw_cmd, stdout=subprocess.PIPE)
    xwr = LineReader(xw.stdout)
    xwr.start()
    while not xwr.find('WATCHING'):
        xwr.ev.wait(5)
    out_path = os.path.join(logdir, f'{run_id}.out')
    err_path = os.path.join(logdir, f'{run_id}.err')
    fo, fe = open(out_path, 'wb'), open(err_path, 'wb')

    load_before = open('/proc/loadavg').read().split()[:3]
    ticks_before = all_ticks()
    busy_before = sys_busy_ticks()
    t0 = mono_ms()
    proc = subprocess.Popen(cmd, env=env, stdout=fo, stderr=fe, start_new_session=True)
    t_forked = mono_ms()
    # helper 2: `xdotool search --sync`, the common way a script waits for a window, timed beside
    # xwatch's event-driven figure
    xd = subprocess.Popen(['xdotool', 'search', '--sync', '--name', READY_TITLE.get(prog, 'ready')],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    t_xd = [None]

    def wait_xd():
        xd.wait()
        t_xd[0] = mono_ms()
    threading.Thread(target=wait_xd, daemon=True).start()

    helpers = {xw.pid, xd.pid}
    xw_deadline = t0 + 40000
    while not (xwr.find('XREADY') or xwr.find('XTIMEOUT')) and mono_ms() < xw_deadline:
        xwr.ev.clear()
        xwr.ev.wait(0.5)

    sleep_until(t0 + t_mem * 1000)
    x5 = xvfb_ticks()
    s5, extra5 = snapshot(proc.pid, helpers, marker, with_mem=True)
    t5 = mono_ms()
    busy5 = sys_busy_ticks()
    ticks5 = all_ticks()
    uniq5 = group_unique_kb([r['pid'] for r in s5])
    sleep_until(t0 + t_cpu_end * 1000)
    x35 = xvfb_ticks()
    s35, extra35 = snapshot(proc.pid, helpers, marker, with_mem=True)
    t35 = mono_ms()
    busy35 = sys_busy_ticks()
    ticks35 = all_ticks()
    load_after = open('/proc/loadavg').read().split()[:3]
    mine = {r['pid'] for r in s5} | {r['pid'] for r in s35} | helpers | {os.getpid()}
    other_start = others_busy(ticks_before, ticks5, mine)
    other_idle = others_busy(ticks5, ticks35, mine)

    # stop everything we started, by pid
    pids = sorted({r['pid'] for r in s35} | {r['pid'] for r in s5})
    left = terminate([proc.pid] + [p for p in pids if p != proc.pid])
    # anything that appeared late or was re-parented while shutting down
    late, _ = collect(proc.pid, helpers, marker)
    left += terminate(sorted(late))
    for h in (xw, xd):
        if h.poll() is None:
            h.kill()
        h.wait()
    reap()
    fo.close(); fe.close()
    if udd:
        shutil.rmtree(udd, ignore_errors=True)

    # ---- results
    prog_lines = []
    for line in open(out_path, errors='replace'):
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ('START', 'MAPPED', 'LOADED', 'READY', 'TITLE'):
            prog_lines.append((parts[0], float(parts[1])))
    internal = {}
    for k, v in prog_lines:
        internal.setdefault(k, round(v - t0, 1))
    xr = xwr.find('XREADY')
    xp = xwr.find('XPAINT')
    xmaps = [(round(float(l.split()[1]) - t0, 1), l.split(None, 2)[2]) for t, l in xwr.lines if l.startswith('XMAP')]
    b5 = {r['pid']: r for r in s5}
    cpu_ticks = sum(r['ticks'] - b5.get(r['pid'], {'ticks': 0})['ticks'] for r in s35)
    cpu_sched = sum(r['sched_ns'] - b5.get(r['pid'], {'sched_ns': 0})['sched_ns'] for r in s35)
    # Threads that ended between the snapshots take their counts with them: a few at most.
    woke = sum(max(0, r['wakeups'] - b5.get(r['pid'], {'wakeups': 0})['wakeups']) for r in s35)
    gone = [r['pid'] for r in s5 if r['pid'] not in {x['pid'] for x in s35}]
    res = {
        'prog': prog, 'run': run_id, 'cmd': cmd, 'root_pid': proc.pid,
        'fork_overhead_ms': round(t_forked - t0, 2),
        'ready_ms': round(float(xr[1].split()[1]) - t0, 1) if xr else None,
        'painted_ms': round(float(xp[1].split()[1]) - t0, 1) if xp else None,
        'xdotool_ms': round(t_xd[0] - t0, 1) if t_xd[0] else None,
        'internal_ms': internal,
        'xmaps': xmaps,
        'mem_at_ms': round(t5 - t0),
        'nproc_5s': len(s5),
        'pss_kb_5s': sum(r['pss_kb'] for r in s5),
        'rss_kb_5s': sum(r['rss_kb'] for r in s5),
        'pss_kb_35s': sum(r['pss_kb'] for r in s35),
        'uss_kb_5s': sum(r['uss_kb'] for r in s5),
        'group_unique_kb_5s': uniq5,
        'sys_busy_ms_0_5': round((busy5 - busy_before) * MS_PER_TICK),
        'sys_busy_ms_5_35': round((busy35 - busy5) * MS_PER_TICK),
        'other_procs_cpu_ms_0_5': other_start[0], 'other_top_0_5': other_start[1],
        'other_procs_cpu_ms_5_35': other_idle[0], 'other_top_5_35': other_idle[1],
        'loadavg_before': load_before, 'loadavg_after': load_after,
        'cpu_window_ms': round(t35 - t5),
        'cpu_ms_5_35': round(cpu_ticks * MS_PER_TICK, 1),
        'cpu_sched_ms_5_35': round(cpu_sched / 1e6, 2),
        'wakeups_5_35': round(woke * 30000 / max(1, t35 - t5)),
        'cpu_ms_total_35s': round(sum(r['ticks'] for r in s35) * MS_PER_TICK, 1),
        'xvfb_cpu_ms_5_35': round((x35 - x5) * MS_PER_TICK, 1) if x5 is not None and x35 is not None else None,
        'procs_5s': s5, 'procs_35s': s35,
        'marker_only_pids': sorted(set(extra5) | set(extra35)),
        'exited_between_5_35': gone,
        'needed_sigkill': left,
    }
    return res


def stats(vals):
    v = sorted(x for x in vals if x is not None)
    if not v:
        return None
    n = len(v)
    med = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    return (v[0], med, v[-1])


def main():
    """bench.py PROG[,PROG...] RUNS [--warmup N] [--tag TAG]
    Warm-up runs (discarded) for every program first, then RUNS rounds; each round runs every
    program once, in the given order (interleaved, so drift affects all programs alike)."""
    args = sys.argv[1:]
    # --prog NAME=COMMAND adds a program (split on spaces); --ready NAME=TEXT sets its ready title
    while '--prog' in args:
        i = args.index('--prog'); name, cmd = args[i + 1].split('=', 1); del args[i:i + 2]
        PROGRAMS[name] = (lambda c: (lambda udd: c.split()))(cmd)
    while '--ready' in args:
        i = args.index('--ready'); name, text = args[i + 1].split('=', 1); del args[i:i + 2]
        READY_TITLE[name] = text
    while '--env' in args:
        i = args.index('--env'); name, kv = args[i + 1].split('=', 1); del args[i:i + 2]
        key, value = kv.split('=', 1)
        EXTRA_ENV.setdefault(name, {})[key] = value
    while '--paint' in args:
        i = args.index('--paint'); name, colour = args[i + 1].split('=', 1); del args[i:i + 2]
        PAINT[name] = colour
    while '--before' in args:
        i = args.index('--before'); name, cmd = args[i + 1].split('=', 1); del args[i:i + 2]
        BEFORE[name] = cmd.split()
    progs, runs = args[0].split(','), int(args[1])
    warm = int(args[args.index('--warmup') + 1]) if '--warmup' in args else 1
    tag = args[args.index('--tag') + 1] if '--tag' in args else 'main'
    logdir = os.path.join(os.environ.get('BENCH_OUT', tempfile.gettempdir()), 'bench-logs')
    os.makedirs(logdir, exist_ok=True)
    assert os.environ.get('DISPLAY') and os.environ.get('DBUS_SESSION_BUS_ADDRESS'), 'need DISPLAY and DBUS_SESSION_BUS_ADDRESS'
    results = {p: [] for p in progs}
    schedule = [(p, True, i) for i in range(warm) for p in progs] + [(p, False, i) for i in range(runs) for p in progs]
    out = os.path.join(os.environ.get('BENCH_OUT', tempfile.gettempdir()), f'bench-results_{tag}.json')
    for prog, is_warm, i in schedule:
        rid = f'{prog}-{"w" if is_warm else "r"}{i}-{int(time.time())}'
        r = one_run(prog, rid, logdir=logdir)
        r['warmup'] = is_warm
        results[prog].append(r)
        print(f"{rid}: ready={r['ready_ms']} painted={r['painted_ms']} xdotool={r['xdotool_ms']} internal={r['internal_ms']} "
              f"nproc={r['nproc_5s']} pss={r['pss_kb_5s']/1024:.1f}MiB rss={r['rss_kb_5s']/1024:.1f}MiB "
              f"uniq={r['group_unique_kb_5s']/1024:.1f}MiB uss={r['uss_kb_5s']/1024:.1f}MiB "
              f"cpu5-35={r['cpu_ms_5_35']}ms sched={r['cpu_sched_ms_5_35']}ms wakeups={r['wakeups_5_35']} xvfb={r['xvfb_cpu_ms_5_35']}ms "
              f"other0-5={r['other_procs_cpu_ms_0_5']}ms other5-35={r['other_procs_cpu_ms_5_35']}ms "
              f"kill9={r['needed_sigkill']} markeronly={r['marker_only_pids']}", flush=True)
        with open(out, 'w') as f:
            json.dump({'runs': results}, f, indent=1)
        time.sleep(2)
    summary = {}
    for prog in progs:
        meas = [r for r in results[prog] if not r['warmup']]
        summ = {'n': len(meas)}
        for key in ('ready_ms', 'painted_ms', 'xdotool_ms', 'pss_kb_5s', 'rss_kb_5s', 'pss_kb_35s', 'uss_kb_5s',
                    'group_unique_kb_5s', 'other_procs_cpu_ms_0_5', 'other_procs_cpu_ms_5_35', 'cpu_ms_5_35',
                    'cpu_sched_ms_5_35', 'xvfb_cpu_ms_5_35', 'nproc_5s'):
            summ[key] = stats([r[key] for r in meas])
        for k in ('START', 'MAPPED', 'LOADED', 'READY'):
            st = stats([r['internal_ms'].get(k) for r in meas])
            if st:
                summ['internal_' + k] = st
        summary[prog] = summ
        print('SUMMARY', prog, json.dumps(summ), flush=True)
    with open(out, 'w') as f:
        json.dump({'summary': summary, 'runs': results}, f, indent=1)


if __name__ == '__main__':
    main()
