#!/bin/sh
# Run by bench.py before each start of the program, outside the timed part.
# Usage: app-before-run.sh DATA_ROOT fresh|kept [SESSION]
#   XDG_DATA_HOME and XDG_CONFIG_HOME live in DATA_ROOT. SESSION: a sign-in cookie put into the
#   keyring, so that the program starts signed in; without it the keyring entry is removed.
set -eu
root=$1
mode=$2
session=${3:-}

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

if [ -n "$session" ]; then
    # The entry as the program writes it: the cookie in UTF-16LE.
    printf '%s' "$session" | iconv -f UTF-8 -t UTF-16LE |
        secret-tool store --label "activation-session.Tessaline Desktop Lite" service "Tessaline Desktop Lite" \
            account activation-session target "activation-session.Tessaline Desktop Lite"
else
    # Nothing to remove is fine: secret-tool then fails.
    secret-tool clear service "Tessaline Desktop Lite" account activation-session 2>/dev/null || true
fi
