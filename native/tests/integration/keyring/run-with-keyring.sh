#!/bin/sh
# Runs a command against a fresh keyring daemon whose "login" collection (the default one) is
# unlocked. Start it on a bus of its own: dbus-run-session -- sh run-with-keyring.sh COMMAND...
# HOME and the XDG folders point into a temporary folder, so the user's keyring is never touched.
set -u

# Under /tmp whatever TMPDIR says: the daemon's socket path must stay short.
root=$(mktemp -d /tmp/tessaline-keyring.XXXXXX) || exit 1
# Tells the tests that the keyring they are about to empty is this one.
export TESSALINE_PRIVATE_KEYRING="$root"
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No unlock prompt may appear on a display: one would wait for an answer that never comes.
unset DISPLAY WAYLAND_DISPLAY

# With --unlock the daemon reads the password from standard input and, finding no keyring,
# creates "login" with it; "login" is the default collection while no other is named.
printf '%s' tessaline-test | gnome-keyring-daemon --foreground --unlock --components=secrets >"$root/daemon.log" 2>&1 &
daemon=$!

# The daemon owns its bus name only after it has opened the keyring. A client asking earlier
# would have the bus start a second, locked daemon.
if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
  echo "run-with-keyring: the keyring daemon did not come up" >&2
  cat "$root/daemon.log" >&2
  kill "$daemon" 2>/dev/null
  rm -rf "$root"
  exit 1
fi

"$@"
status=$?

kill "$daemon" 2>/dev/null
wait "$daemon" 2>/dev/null
rm -rf "$root"
exit "$status"
