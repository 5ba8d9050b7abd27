# Sourced by the Windows tier's scripts: the tier's own Wine prefix, brought up warm (a cold
# wineserver hung parallel Wine processes) and taken down again.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$top/build-mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Debian's wine64 package keeps its programs out of PATH (the "wine" package links them).
wine_bin=$(command -v wine64 || echo /usr/lib/wine/wine64)
wine_server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
wine_xvfb_pid=""
wine_tmp=""

# wine_up [display]: with "display", a private Xvfb for Wine's windows first.
wine_up() {
  mkdir -p "$WINEPREFIX"
  if [ "${1:-}" = display ]; then
    wine_tmp=$(mktemp -d)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$wine_tmp/display" >/dev/null 2>&1 &
    wine_xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$wine_tmp/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$wine_tmp/display")"
  else
    unset DISPLAY
  fi
  "$wine_server" -p </dev/null >/dev/null 2>&1
  "$wine_bin" wineboot --init </dev/null >/dev/null 2>&1
}

wine_down() {
  "$wine_server" -k >/dev/null 2>&1 || true
  "$wine_server" -w >/dev/null 2>&1 || true
  if [ -n "$wine_xvfb_pid" ]; then kill "$wine_xvfb_pid" 2>/dev/null || true; wait "$wine_xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$wine_tmp" ]; then rm -rf "$wine_tmp"; fi
}
