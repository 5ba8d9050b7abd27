#!/bin/sh
# Run by bench.py before each start of the program, outside the timed part.
# Usage: app-before-run.sh DATA_ROOT fresh|kept   (XDG_DATA_HOME and XDG_CONFIG_HOME live in DATA_ROOT)
set -eu
root=$1
mode=$2

# The program is single-instance per user: a start while an earlier run still holds the lock
# would only wake that one, so wait for it to let go and give up if it does not.
lock="$XDG_RUNTIME_DIR/com.morvenhal.tessaline.desktop.lite.lock"
tries=0
while [ -e "$lock" ] && ! flock -n "$lock" true; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then
        echo "app-before-run: an earlier run still holds $lock" >&2
        exit 1
    fi
    sleep 0.1
done

if [ "$mode" = fresh ]; then
    rm -rf "$root/data" "$root/config"
fi
mkdir -p "$root/data" "$root/config"
