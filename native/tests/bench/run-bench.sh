#!/usr/bin/env bash
# Start-up, memory and idle CPU of the real program next to the reference windows in reference/, all in one
# run on a private Xvfb desktop with its own D-Bus session and unlocked keyring, and the latency of a
# broadcast notice. A benchmark, not a test.
#
#   native/tests/bench/run-bench.sh                     # A, C and the program: 1 warm-up + 7 rounds (~25 min)
#   RUNS=5 WITH_CHROMIUM=1 native/tests/bench/run-bench.sh
#
# The program runs twice a round: APP signed out (a fresh data folder and no keyring entry: the sign-in
# panel), and APP_IN signed in (a keyring entry that the classroom-service simulator accepts: the bubble,
# the menu synchronised and the broadcast channel open). APP_IN is the local build, pointed at
# https://localhost:<port>; the simulator listens on that port.
#
# RUNS (7) and WARMUP (1) rounds; WITH_CHROMIUM=1 adds B (chromium --app). PROGRAM: the binary, default
# build/native/tessaline-desktop-lite, else built in build-bench/. LOCAL_PROGRAM and SIMULATOR: the local
# build and the simulator, by default beside PROGRAM; LOCAL_PORT: their port, by default read from the
# build's TESSALINE_LOCAL_SERVICE_URL. Without them APP_IN and the latency are left out.
# NOTICES (200): notices for the latency. APP_DATA=fresh (default: a new data and config folder for every
# start of the program) or kept (one folder for all its starts; caches are always kept, as for the
# references). BENCH_OUT: results folder, default build-bench/bench-results/<date-time>; it receives
# summary.txt (also printed), report.md, bench-results_main.json, latency.json and bench-logs/.
# Installs nothing: says what is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
runs=${RUNS:-7}
warmup=${WARMUP:-1}
app_data=${APP_DATA:-fresh}
title="塔岚桌面端"
identifier="com.morvenhal.tessaline.desktop.lite"

case "$app_data" in fresh | kept) ;; *) echo "run-bench: APP_DATA must be fresh or kept" >&2; exit 2 ;; esac

# ------------------------------------------------------------------ what must be present
missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need gcc gcc
need pkg-config pkg-config
need python3 python3
need Xvfb xvfb
need dbus-daemon dbus
need gdbus libglib2.0-bin
need gnome-keyring-daemon gnome-keyring
need xdotool xdotool
need flock util-linux
need secret-tool libsecret-tools
need iconv libc-bin
if command -v pkg-config >/dev/null 2>&1; then
    pkg-config --exists gtk+-3.0 || missing+=(libgtk-3-dev)
    pkg-config --exists webkit2gtk-4.1 || missing+=(libwebkit2gtk-4.1-dev)
    pkg-config --exists x11 || missing+=(libx11-dev)
    pkg-config --exists xdamage || missing+=(libxdamage-dev)
fi
if [ "${WITH_CHROMIUM:-0}" = 1 ]; then need chromium chromium; fi

program=${PROGRAM:-}
build_program=0
if [ -z "$program" ]; then
    program="$top/build/native/tessaline-desktop-lite"
    if [ ! -x "$program" ]; then
        build_program=1
        program="$top/build-bench/native/tessaline-desktop-lite"
        need cmake cmake
        need ninja ninja-build
    fi
elif [ ! -x "$program" ]; then
    echo "run-bench: PROGRAM=$program is not an executable file" >&2
    exit 2
fi
build_dir=$(dirname "$program")
local_program=${LOCAL_PROGRAM:-$build_dir/tessaline-desktop-lite-local}
simulator=${SIMULATOR:-$build_dir/tests/simulator/tessaline-classroom-sim}
local_port=${LOCAL_PORT:-}
port_of() {  # CMAKE_CACHE: the port of TESSALINE_LOCAL_SERVICE_URL
    sed -n 's|^TESSALINE_LOCAL_SERVICE_URL:[A-Z]*=.*:\([0-9][0-9]*\)$|\1|p' "$1"
}
if [ -z "$local_port" ] && [ -f "$build_dir/../CMakeCache.txt" ]; then local_port=$(port_of "$build_dir/../CMakeCache.txt"); fi
signed_in=1
if [ ! -x "$local_program" ] || [ ! -x "$simulator" ] || [ -z "$local_port" ]; then signed_in=0; fi

if ((${#missing[@]})); then
    echo "run-bench: missing, please install: ${missing[*]}" >&2
    exit 2
fi

# bench.py splits its program commands on spaces.
for path in "$program" "$local_program" "$here"; do
    case "$path" in *[[:space:]]*) echo "run-bench: paths with spaces are not supported: $path" >&2; exit 2 ;; esac
done

if [ "$build_program" = 1 ]; then
    echo "run-bench: building the program in $top/build-bench"
    cmake -S "$top" -B "$top/build-bench" -G Ninja >/dev/null
    ninja -C "$top/build-bench"
    local_program="$top/build-bench/native/tessaline-desktop-lite-local"
    simulator="$top/build-bench/native/tests/simulator/tessaline-classroom-sim"
    local_port=${LOCAL_PORT:-$(port_of "$top/build-bench/CMakeCache.txt")}
    if [ -x "$local_program" ] && [ -x "$simulator" ] && [ -n "$local_port" ]; then signed_in=1; fi
fi

out=${BENCH_OUT:-$top/build-bench/bench-results/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
python=$(python3 -c 'import sys; print(sys.executable)')

# ------------------------------------------------------------------ private desktop
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-bench-XXXXXX")
pids=()
cleanup() {
    local pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

BENCH_BIN="$work/bin" "$here/reference/build.sh"
gcc -O2 -Wall -shared -fPIC -o "$work/bin/ackstamp.so" "$here/ackstamp.c" -ldl

mkdir -p "$work/home" "$work/app"
mkdir -m 700 "$work/run"
session=(
    "PATH=${PATH:-/usr/bin:/bin}"
    "HOME=$work/home"
    "XDG_DATA_HOME=$work/home/.local/share"
    "XDG_CONFIG_HOME=$work/home/.config"
    "XDG_CACHE_HOME=$work/home/.cache"
    "XDG_RUNTIME_DIR=$work/run"
    "NO_AT_BRIDGE=1"
    "LANG=C.UTF-8"
)
if [ -n "${SSL_CERT_FILE:-}" ]; then session+=("SSL_CERT_FILE=$SSL_CERT_FILE"); fi

wait_for_line() {  # FILE WHAT: the first line a daemon writes there
    for _ in $(seq 100); do
        if [ -s "$1" ] && [ "$(wc -l <"$1")" -ge 1 ]; then head -n 1 "$1"; return; fi
        sleep 0.1
    done
    echo "run-bench: $2 did not start" >&2
    exit 1
}

env -i "${session[@]}" Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
pids+=("$xvfb_pid")
session+=("DISPLAY=:$(wait_for_line "$work/display" Xvfb)")

env -i "${session[@]}" dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
session+=("DBUS_SESSION_BUS_ADDRESS=$(wait_for_line "$work/bus" dbus-daemon)")

# No display for the keyring: an unlock prompt would wait forever.
keyring_env=()
for v in "${session[@]}"; do case "$v" in DISPLAY=*) ;; *) keyring_env+=("$v") ;; esac; done
printf 'tessaline-bench' | env -i "${keyring_env[@]}" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
pids+=($!)
env -i "${session[@]}" gdbus wait --session --timeout 30 org.freedesktop.secrets

# ------------------------------------------------------------------ the service, for the signed-in program
session_cookie="__Host-ts_session=bench-session"
if [ "$signed_in" = 1 ]; then
    mkdir -p "$work/sim"
    cat >"$work/sim/script.json" <<EOF
{"accounts": [{"code": "TS-AAAAAA-BBBBBB-CCCCCC-DDDDDD", "codeId": "class-bench",
  "menu": {"items": [{"id": "0b9f7a52-4a52-4c1e-9f3e-2f1c7c1f4a10", "title": "课表", "url": "https://example.com/",
                      "color": "#245cff"}], "revision": 1},
  "sessions": ["$session_cookie"]}]}
EOF
    env -i "${session[@]}" "$simulator" --port "$local_port" --ca-dir "$work/sim" --script "$work/sim/script.json" \
        >"$work/sim/ready" 2>"$work/sim/log" &
    pids+=($!)
    sim_ready=$(wait_for_line "$work/sim/ready" "the simulator (is port $local_port free?)")
    ca_file=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["caFile"])' "$sim_ready")
    control_port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["controlPort"])' "$sim_ready")
fi

# ------------------------------------------------------------------ measure
progs=A,C
if [ "${WITH_CHROMIUM:-0}" = 1 ]; then progs=A,B,C; fi
progs+=,APP
in_args=()
if [ "$signed_in" = 1 ]; then
    progs+=,APP_IN
    in_args=(--prog "APP_IN=$local_program" --ready "APP_IN=$title" --paint APP_IN=176e65
        --env "APP_IN=XDG_DATA_HOME=$work/app/data" --env "APP_IN=XDG_CONFIG_HOME=$work/app/config"
        --env "APP_IN=SSL_CERT_FILE=$ca_file"
        --before "APP_IN=$here/app-before-run.sh $work/app $app_data $session_cookie")
fi
status=

{
    echo "Tessaline Desktop Lite start-up benchmark, $(date '+%Y-%m-%d %H:%M')"
    echo "program: $program (data folder: $app_data)"
    if [ "$signed_in" = 1 ]; then
        echo "signed in (APP_IN): $local_program against the simulator on port $local_port"
    else
        echo "signed in (APP_IN): left out (no local build, simulator or port)"
    fi
    echo "$runs rounds after $warmup warm-up; $(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
} >"$out/summary.txt"

echo "run-bench: $progs, $runs rounds after $warmup warm-up, about $(((runs + warmup) * $(tr ',' '\n' <<<"$progs" | wc -l) * 40 / 60 + 2)) min; results in $out"
env -i "${session[@]}" "XVFB_PID=$xvfb_pid" "BENCH_BIN=$work/bin" "BENCH_OUT=$out" PYTHONDONTWRITEBYTECODE=1 \
    "$python" "$here/reference/bench.py" "$progs" "$runs" --warmup "$warmup" \
    --prog "APP=$program" --ready "APP=$title" \
    --env "APP=XDG_DATA_HOME=$work/app/data" --env "APP=XDG_CONFIG_HOME=$work/app/config" \
    --before "APP=$here/app-before-run.sh $work/app $app_data" \
    --paint A=176e65 --paint B=176e65 "${in_args[@]}" | tee "$out/bench.log" || status=$?

latency_line=
if [ "$signed_in" = 1 ] && [ -z "$status" ]; then
    echo "run-bench: broadcast latency, ${NOTICES:-200} notices"
    latency_line=$(env -i "${session[@]}" PYTHONDONTWRITEBYTECODE=1 "$python" "$here/latency.py" \
        --program "$local_program" --control-port "$control_port" --ca-file "$ca_file" \
        --ackstamp "$work/bin/ackstamp.so" --before "$here/app-before-run.sh $work/app fresh $session_cookie" \
        --env "XDG_DATA_HOME=$work/app/data" --env "XDG_CONFIG_HOME=$work/app/config" \
        --notices "${NOTICES:-200}" --out "$out/latency.json") || status=$?
fi

# The last run of the program must be over before the desktop goes away.
lock="$work/run/$identifier.lock"
if [ -e "$lock" ] && ! flock -w 10 "$lock" true; then echo "run-bench: the program still holds $lock" >&2; fi

if [ ! -s "$out/bench-results_main.json" ]; then exit "${status:-1}"; fi
"$python" "$here/summarize.py" "$out/bench-results_main.json" >>"$out/summary.txt"
if [ -n "$latency_line" ]; then printf '\n%s\n' "$latency_line" >>"$out/summary.txt"; fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/summary.txt"
"$python" "$here/reference/report.py" "$out/bench-results_main.json" >"$out/report.md"
echo
cat "$out/summary.txt"
echo
echo "run-bench: details in $out/report.md, raw figures in $out/bench-results_main.json"
if [ -n "${status:-}" ]; then echo "run-bench: a step failed (status $status); the figures above are partial" >&2; fi
exit "${status:-0}"
