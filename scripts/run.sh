#!/usr/bin/env bash
# Builds the program and runs it on the current X display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "$top/build/native/tessaline-desktop-lite"
